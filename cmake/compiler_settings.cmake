# Warning and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra)
if(QUORVIN_WERROR)
  add_compile_options(-Werror)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 with libstdc++ 12 does not announce coroutine support to Asio on its own.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# clang 14's function-type check cannot be emitted for coroutine frames ("Cannot represent a
# difference across sections"); every other UBSan check stays on.
set(quorvin_ubsan_exclusions)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(quorvin_ubsan_exclusions -fno-sanitize=function)
endif()

# A caught fault (an exception where only values should be) aborts sanitized and fuzzed runs,
# so that it fails the run that found it.
if(NOT QUORVIN_SANITIZE STREQUAL "" OR QUORVIN_FUZZ)
  add_compile_definitions(QUORVIN_ABORT_ON_FAULT=1)
endif()

if(QUORVIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined ${quorvin_ubsan_exclusions} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
elseif(QUORVIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
elseif(NOT QUORVIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

if(QUORVIN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVIN_FUZZ needs clang (libFuzzer)")
  endif()
  # Every library gets coverage instrumentation; only fuzz targets link the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined ${quorvin_ubsan_exclusions}
                      -fno-sanitize-recover=all -g)
  add_link_options(-fsanitize=address,undefined)
endif()
