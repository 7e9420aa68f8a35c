# quorvin-ble-bridge-doctor: its decisions without a process (unit), and the built doctor on host
# manifests in temporary HOMEs (process) and against the simulated BlueZ on a private bus (bluez).
if(TARGET quorvin-ble-bridge-doctor)
  add_executable(doctor_tests doctor/doctor_unit_test.cpp)
  target_link_libraries(doctor_tests PRIVATE quorvin_doctor_bluez GTest::gtest_main)
  gtest_discover_tests(doctor_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

  set(doctor_test_args
    --doctor $<TARGET_FILE:quorvin-ble-bridge-doctor>
    --bridge $<TARGET_FILE:quorvin-ble-bridge>
    --installer ${PROJECT_SOURCE_DIR}/scripts/install-host
    --manifest ${QUORVIN_BUILD_MANIFEST}
    --host-name ${QUORVIN_NATIVE_HOST_NAME}
    --extension-id ${QUORVIN_FIREFOX_EXTENSION_ID})
  foreach(group_label DoctorOnManifests:process DoctorOverBluez:bluez)
    string(REPLACE ":" ";" group_label ${group_label})
    list(GET group_label 0 group)
    list(GET group_label 1 label)
    add_test(NAME doctor_${group}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/doctor/doctor_test.py ${doctor_test_args} ${group})
    set_tests_properties(doctor_${group} PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endif()
