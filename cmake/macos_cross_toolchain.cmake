# Builds the bridge for macOS on Debian: LLVM 16's clang, ld64.lld and tools, Apple's SDK for the
# system headers and the .tbd stubs of its libraries and frameworks, and libc++ 16's headers set
# up as Xcode 15's are, so that what Apple's libc++ lacks at the deployment target is refused
# here as on a Mac. One architecture per build tree; scripts/build-macos builds both and joins
# them into one universal executable.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/macos_cross_toolchain.cmake \
#         -DQUORVIN_MACOS_ARCH=arm64 -DQUORVIN_MACOS_SDK=/path/to/MacOSX.sdk
#
# Settings: QUORVIN_MACOS_ARCH (x86_64 or arm64), QUORVIN_MACOS_SDK (the SDK's root, holding
# SDKSettings.json), QUORVIN_LLVM_DIR (/usr/lib/llvm-16). The configure keeps what it makes in
# <build tree>/macos-cross: the libc++ setting and the folders below.
cmake_minimum_required(VERSION 3.25)

# try_compile projects read this file again, in build trees of their own: they get the first
# tree's settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVIN_MACOS_ARCH QUORVIN_MACOS_SDK QUORVIN_LLVM_DIR
     QUORVIN_MACOS_CROSS_DIR QUORVIN_MACOS_DEPENDENCIES)
if(NOT QUORVIN_MACOS_ARCH MATCHES "^(x86_64|arm64)$")
  message(FATAL_ERROR "QUORVIN_MACOS_ARCH must be x86_64 or arm64, not '${QUORVIN_MACOS_ARCH}'")
endif()
if(NOT EXISTS "${QUORVIN_MACOS_SDK}/SDKSettings.json")
  message(FATAL_ERROR "QUORVIN_MACOS_SDK ('${QUORVIN_MACOS_SDK}') is no macOS SDK: it has no SDKSettings.json")
endif()
if(NOT QUORVIN_LLVM_DIR)
  set(QUORVIN_LLVM_DIR /usr/lib/llvm-16)
endif()
if(NOT QUORVIN_MACOS_CROSS_DIR)
  set(QUORVIN_MACOS_CROSS_DIR ${CMAKE_BINARY_DIR}/macos-cross)
endif()
set(llvm ${QUORVIN_LLVM_DIR})
set(cross ${QUORVIN_MACOS_CROSS_DIR})
if(NOT EXISTS ${llvm}/bin/clang++ OR NOT EXISTS ${llvm}/bin/ld64.lld OR NOT EXISTS ${llvm}/include/c++/v1/__config)
  message(FATAL_ERROR "LLVM 16 with lld and libc++'s headers is missing at ${llvm}: "
                      "install clang-16 lld-16 llvm-16 libc++-16-dev libc++abi-16-dev (scripts/install-deps)")
endif()

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVIN_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${QUORVIN_MACOS_ARCH} CACHE STRING "")
set(CMAKE_OSX_SYSROOT ${QUORVIN_MACOS_SDK} CACHE PATH "")
foreach(lang C CXX OBJC OBJCXX)
  set(CMAKE_${lang}_COMPILER_TARGET ${QUORVIN_MACOS_ARCH}-apple-macos)
endforeach()
set(CMAKE_C_COMPILER ${llvm}/bin/clang)
set(CMAKE_OBJC_COMPILER ${llvm}/bin/clang)
set(CMAKE_CXX_COMPILER ${llvm}/bin/clang++)
set(CMAKE_OBJCXX_COMPILER ${llvm}/bin/clang++)

# The tools a Mac has under their Apple names, LLVM's standing in; programs are looked for there
# and in the SDK only, so that nothing of Debian's (dpkg-buildflags, say) reaches the build.
# codesign is not among them: a cross build keeps the linker's ad hoc signature.
set(mac_tools ${cross}/mac-tools/usr/bin)
file(MAKE_DIRECTORY ${mac_tools})
foreach(pair ar:llvm-ar ranlib:llvm-ranlib strip:llvm-strip nm:llvm-nm lipo:llvm-lipo otool:llvm-otool
             install_name_tool:llvm-install-name-tool libtool:llvm-libtool-darwin ld:ld64.lld)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 apple_name)
  list(GET pair 1 llvm_name)
  file(CREATE_LINK ${llvm}/bin/${llvm_name} ${mac_tools}/${apple_name} SYMBOLIC)
endforeach()
file(CREATE_LINK /bin/gzip ${mac_tools}/gzip SYMBOLIC)
# The build program is the host's.
find_program(CMAKE_MAKE_PROGRAM NAMES ninja make NO_CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH ${cross}/mac-tools)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libc++ 16's headers as Xcode 15 has them: the same headers with Apple's availability rules on.
# Debian's setting turns them off, so a setting of our own, without that line, goes first.
file(STRINGS ${llvm}/include/c++/v1/__config_site config_lines)
list(FILTER config_lines EXCLUDE REGEX "_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS")
list(JOIN config_lines "\n" config_site)
file(CONFIGURE OUTPUT ${cross}/libcxx-setting/__config_site CONTENT "${config_site}\n" @ONLY)

# Header-only libraries (Asio) from a folder that holds only them: Debian's /usr/include stays out.
if(NOT QUORVIN_MACOS_DEPENDENCIES)
  set(QUORVIN_MACOS_DEPENDENCIES ${cross}/dependencies)
  file(MAKE_DIRECTORY ${QUORVIN_MACOS_DEPENDENCIES})
  file(CREATE_LINK /usr/include/asio ${QUORVIN_MACOS_DEPENDENCIES}/asio SYMBOLIC)
  file(CREATE_LINK /usr/include/asio.hpp ${QUORVIN_MACOS_DEPENDENCIES}/asio.hpp SYMBOLIC)
endif()

set(cxx_headers "-nostdinc++ -isystem ${cross}/libcxx-setting -isystem ${llvm}/include/c++/v1")
set(CMAKE_CXX_FLAGS_INIT "${cxx_headers} -isystem ${QUORVIN_MACOS_DEPENDENCIES}")
set(CMAKE_OBJCXX_FLAGS_INIT "${cxx_headers} -isystem ${QUORVIN_MACOS_DEPENDENCIES}")
# The headers settings above reach the link line too, where clang would warn that it has no use
# for them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -Wno-unused-command-line-argument")
# This SDK's stubs may have lost their re-exports (a real Foundation re-exports CoreFoundation
# and libobjc): name both here, never in the project's own link lines.
foreach(lang CXX OBJCXX)
  set(CMAKE_${lang}_STANDARD_LIBRARIES "-framework CoreFoundation -lobjc")
endforeach()
