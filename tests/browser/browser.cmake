# A real Firefox ESR, headless, drives the bridge through native messaging: in mock mode, and in
# real mode against a simulated BlueZ on a private D-Bus bus (Firefox → bridge → D-Bus). The
# driver takes the mode and extra environment as parameters, so a run against another backend
# is one more add_test with --mode and --env.
# scripts/install-deps installs it; without it these tests fail rather than vanish.
find_program(FIREFOX_ESR firefox-esr)
if(NOT FIREFOX_ESR)
  set(FIREFOX_ESR /usr/bin/firefox-esr)
endif()
set(browser_runs
  mock:test_allowed_extension_drives_status_scan_connect_subscribe_write_read
  mock:test_extension_missing_from_the_bridge_allowlist_is_refused_and_disconnected
  mock:test_refused_extension_that_posts_at_once_receives_the_refusal_then_a_disconnect)
# A build without the BlueZ central has no real mode to drive.
if(QUORVIN_BLUEZ)
  list(APPEND browser_runs real:test_allowed_extension_drives_the_bridge_over_simulated_bluez_and_receives_a_push)
endif()
# Everything but the bridge, the mode and the case, which each run adds.
set(browser_test_command
  /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/browser_test.py
  --installer ${PROJECT_SOURCE_DIR}/scripts/install-host
  --manifest ${QUORVIN_BUILD_MANIFEST}
  --extension ${CMAKE_CURRENT_SOURCE_DIR}/browser/extension
  --allowed-id ${QUORVIN_FIREFOX_EXTENSION_ID}
  --version ${PROJECT_VERSION}
  --firefox ${FIREFOX_ESR})
foreach(run IN LISTS browser_runs)
  string(REPLACE ":" ";" run "${run}")
  list(GET run 0 mode)
  list(GET run 1 case)
  string(REGEX REPLACE "^test_" "browser_${mode}_" name ${case})
  add_test(NAME ${name}
    COMMAND ${browser_test_command} --bridge $<TARGET_FILE:quorvin-ble-bridge> --mode ${mode}
            FirefoxDrivesBridge.${case})
  # The driver's own limit is well below this; CTest's is the last resort.
  set_tests_properties(${name} PROPERTIES LABELS browser TIMEOUT 120)
endforeach()

# The package as apt would install it: Firefox finds the bridge through the package's system-wide
# manifest alone (the package overlaid on /usr in a mount namespace; skipped where that is not
# allowed).
add_test(NAME browser_mock_packaged_bridge_is_found_through_the_system_wide_manifest
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser/packaged_firefox_test.py
          --cpack-config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
          --host-name ${QUORVIN_NATIVE_HOST_NAME}
          -- ${browser_test_command} --mode mock
          FirefoxDrivesBridge.test_allowed_extension_drives_status_scan_connect_subscribe_write_read)
set_tests_properties(browser_mock_packaged_bridge_is_found_through_the_system_wide_manifest PROPERTIES
  LABELS browser TIMEOUT 300 SKIP_RETURN_CODE 77)
