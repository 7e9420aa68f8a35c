# Configures and builds a second tree like the one running the tests, but allowing one Chromium
# extension (ORIGIN): the executables, the doctor and the package's documents, nothing else, so
# that it costs little. Run by CTest as the setup of the tests that need it:
#   cmake -DSOURCE=... -DTREE=... -DORIGIN=... -DGENERATOR=... -DBUILD_TYPE=... -DCXX=... -DWERROR=ON|OFF
#         -DBLUEZ=ON|OFF -P build_origin_tree.cmake
foreach(required SOURCE TREE ORIGIN GENERATOR BUILD_TYPE CXX WERROR BLUEZ)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "build_origin_tree.cmake needs -D${required}=...")
  endif()
endforeach()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G ${GENERATOR} -DQUORVIN_BUILD_TESTS=OFF -DQUORVIN_BUILD_BENCH=OFF
          -DQUORVIN_CHROMIUM_EXTENSION_ORIGINS=${ORIGIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
          -DCMAKE_CXX_COMPILER=${CXX} -DQUORVIN_WERROR=${WERROR} -DQUORVIN_BLUEZ=${BLUEZ}
  RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring ${TREE} failed")
endif()
set(targets quorvin-ble-bridge packaged_documents)
if(BLUEZ)
  list(APPEND targets quorvin-ble-bridge-doctor)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} --target ${targets} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building ${TREE} failed")
endif()
