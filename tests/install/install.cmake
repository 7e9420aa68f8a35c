# The host manifest, install rules, per-user installer and Debian package, checked on disk.
# The tests install into temporary directories and build the package in one; nothing outside.
get_target_property(bridge_link_options quorvin-ble-bridge LINK_OPTIONS)
if("-static-libstdc++" IN_LIST bridge_link_options)
  set(static_cxx_runtime ON)
else()
  set(static_cxx_runtime OFF)
endif()
set(install_test_args
  --source ${PROJECT_SOURCE_DIR}
  --build ${PROJECT_BINARY_DIR}
  --bridge $<TARGET_FILE:quorvin-ble-bridge>
  --installer ${PROJECT_SOURCE_DIR}/scripts/install-host
  --manifest ${QUORVIN_BUILD_MANIFEST}
  --cmake ${CMAKE_COMMAND}
  --cpack ${CMAKE_CPACK_COMMAND}
  --host-name ${QUORVIN_NATIVE_HOST_NAME}
  --extension-id ${QUORVIN_FIREFOX_EXTENSION_ID}
  --version ${PROJECT_VERSION}
  --static-cxx-runtime ${static_cxx_runtime}
  "--companion=${QUORVIN_BLUEZ_COMPANION}")
foreach(group GeneratedManifest InstallRules UserInstaller BrowserVariants PortalLaunch DebianPackage)
  add_test(NAME install_${group}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/install/install_test.py ${install_test_args} ${group})
  set_tests_properties(install_${group} PROPERTIES LABELS install TIMEOUT 300)
endforeach()
