# Release builds carry the hardening their platform's toolchain knows. Sanitizer and fuzzer
# builds are left alone, since their runtimes do not mix with fortified functions.
# - Linux: Debian's flags from dpkg-buildflags (fortified functions, stack protector, full RELRO,
#   PIE), so they follow the distribution's policy. Only the hardening flags are kept:
#   optimisation and debug settings stay the build type's.
# - Apple: the SDK fortifies its functions by default (_FORTIFY_SOURCE=2) and ld64 links PIE;
#   the stack protector goes from its default to strong. ld64 has no -z, so Debian's link flags
#   would break the link (a Mac with Homebrew's dpkg has a dpkg-buildflags too).
include(CheckPIESupported)

function(quorvin_debian_hardening_flags)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found: release build without Debian's hardening flags")
    return()
  endif()
  set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${DPKG_BUILDFLAGS} --get ${kind} OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${kind} ${flags})
  endforeach()
  set(compile_flags)
  foreach(flag IN LISTS CPPFLAGS CXXFLAGS)
    if(flag MATCHES "^(-D_FORTIFY_SOURCE=|-fstack-protector|-fstack-clash-protection$|-fcf-protection|-Wformat|-Werror=format-security$)")
      list(APPEND compile_flags ${flag})
    endif()
  endforeach()
  set(link_flags)
  foreach(flag IN LISTS LDFLAGS)
    if(flag MATCHES "^-Wl,-z,(relro|now)$")
      list(APPEND link_flags ${flag})
    endif()
  endforeach()
  add_compile_options(${compile_flags})
  add_link_options(${link_flags})
  message(STATUS "Debian hardening: ${compile_flags} ${link_flags} PIE")
endfunction()

function(quorvin_apple_hardening_flags)
  add_compile_options(-fstack-protector-strong)
  message(STATUS "Apple hardening: -fstack-protector-strong; the SDK's _FORTIFY_SOURCE=2 and ld64's PIE by default")
endfunction()

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND QUORVIN_SANITIZE STREQUAL "" AND NOT QUORVIN_FUZZ)
  if(APPLE)
    quorvin_apple_hardening_flags()
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    quorvin_debian_hardening_flags()
  endif()
endif()
