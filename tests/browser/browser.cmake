# A real Firefox ESR, headless, drives the bridge in mock mode through native messaging. The
# driver takes the mode and extra environment as parameters, so a run against another backend
# is one more add_test with --mode and --env.
# scripts/install-deps installs it; without it these tests fail rather than vanish.
find_program(FIREFOX_ESR firefox-esr)
if(NOT FIREFOX_ESR)
  set(FIREFOX_ESR /usr/bin/firefox-esr)
endif()
foreach(case
    test_allowed_extension_drives_status_scan_connect_subscribe_write_read
    test_extension_missing_from_the_bridge_allowlist_is_refused_and_disconnected)
  string(REGEX REPLACE "^test_" "browser_mock_" name ${case})
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/browser_test.py
            --bridge $<TARGET_FILE:quorvin-ble-bridge>
            --installer ${PROJECT_SOURCE_DIR}/scripts/install-host
            --manifest ${QUORVIN_BUILD_MANIFEST}
            --extension ${CMAKE_CURRENT_SOURCE_DIR}/browser/extension
            --allowed-id ${QUORVIN_FIREFOX_EXTENSION_ID}
            --version ${PROJECT_VERSION}
            --firefox ${FIREFOX_ESR}
            --mode mock
            FirefoxDrivesBridge.${case})
  # The driver's own limit is well below this; CTest's is the last resort.
  set_tests_properties(${name} PROPERTIES LABELS browser TIMEOUT 120)
endforeach()
