# Type-checks the CoreBluetooth glue as Objective-C++ (cmake -P): GNUstep's Foundation stands in
# for Apple's, our declarations from Apple's documentation for CoreBluetooth and Dispatch.
# GNUstep on Debian is built for GCC's Objective-C runtime, whose headers live with GCC's; that
# runtime knows neither ARC nor blocks, so the check runs without them (the glue uses neither
# explicitly, and ownership under ARC is a Mac's to verify).
foreach(setting CHECKER FOUNDATION DECLARATIONS SOURCES GLUE)
  if(NOT DEFINED ${setting})
    message(FATAL_ERROR "check_glue_syntax.cmake needs -D${setting}=...")
  endif()
endforeach()

file(GLOB runtime_headers LIST_DIRECTORIES false /usr/lib/gcc/*/*/include/objc/objc.h)
if(NOT runtime_headers)
  message(FATAL_ERROR "GCC's Objective-C runtime headers (objc/objc.h) are missing")
endif()
list(SORT runtime_headers COMPARE NATURAL ORDER DESCENDING)
list(GET runtime_headers 0 runtime_header)
cmake_path(GET runtime_header PARENT_PATH runtime_dir)
cmake_path(GET runtime_dir PARENT_PATH runtime_include)

set(command
  ${CHECKER} -fsyntax-only -x objective-c++ -std=c++20
  -DGNUSTEP -DGNUSTEP_BASE_LIBRARY=1 -DGNU_RUNTIME=1 -fconstant-string-class=NSConstantString -fno-blocks
  -DQUORVIN_GLUE_TYPE_CHECK_WITHOUT_ARC
  -isystem ${DECLARATIONS} -isystem ${FOUNDATION} -isystem ${runtime_include}
  -I${SOURCES}
  -Wall -Wextra -Werror
  ${GLUE})
list(JOIN command " " shown)
message(STATUS "${shown}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the CoreBluetooth glue does not type-check:\n${output}")
endif()
message(STATUS "the CoreBluetooth glue type-checks")

# Built without ARC the glue would leak what it holds and release nothing it lets go of: it
# refuses to compile then, which a check without the define above shows.
set(without_arc ${command})
list(REMOVE_ITEM without_arc -DQUORVIN_GLUE_TYPE_CHECK_WITHOUT_ARC)
execute_process(COMMAND ${without_arc} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0 OR NOT output MATCHES "must be compiled with -fobjc-arc")
  message(FATAL_ERROR "the CoreBluetooth glue compiles without ARC:\n${output}")
endif()
message(STATUS "the CoreBluetooth glue refuses to compile without ARC")
