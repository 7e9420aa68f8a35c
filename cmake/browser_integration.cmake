# How Firefox finds the bridge: the host manifest for the build tree, the install rules, and the
# Debian package. There is no Chromium manifest, since every Chromium-family caller is refused.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/native_manifest.cmake)

quorvin_check_native_host_name("${QUORVIN_NATIVE_HOST_NAME}")

# A manifest for the executable in this build tree: scripts/install-host registers copies of it
# for other executables, and the tests hand it to a real Firefox.
# The directory holds only the current name's manifest, so the installer can find it by itself.
get_target_property(bridge_dir quorvin-ble-bridge RUNTIME_OUTPUT_DIRECTORY)
set(QUORVIN_BUILD_MANIFEST ${PROJECT_BINARY_DIR}/native-host/${QUORVIN_NATIVE_HOST_NAME}.json)
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/native-host)
quorvin_write_native_manifest(
  FILE "${QUORVIN_BUILD_MANIFEST}"
  NAME "${QUORVIN_NATIVE_HOST_NAME}"
  DESCRIPTION "${PROJECT_DESCRIPTION}"
  PATH "${bridge_dir}/quorvin-ble-bridge"
  EXTENSION_ID "${QUORVIN_FIREFOX_EXTENSION_ID}")

# The BlueZ companion, where there is one, goes beside the bridge: that is where it looks.
install(TARGETS quorvin-ble-bridge ${QUORVIN_BLUEZ_COMPANION} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manifest is written at install time, when the final prefix is known.
install(CODE "
  include([[${CMAKE_CURRENT_LIST_DIR}/native_manifest.cmake]])
  quorvin_install_native_manifest(
    NAME [[${QUORVIN_NATIVE_HOST_NAME}]]
    DESCRIPTION [[${PROJECT_DESCRIPTION}]]
    EXTENSION_ID [[${QUORVIN_FIREFOX_EXTENSION_ID}]]
    BINDIR [[${CMAKE_INSTALL_BINDIR}]]
    MANIFEST_DIR [[${QUORVIN_NATIVE_MANIFEST_DIR}]]
    EXECUTABLE_NAME quorvin-ble-bridge
    STAGING_DIR [[${PROJECT_BINARY_DIR}/native-host-staging]])
")

# The Debian package: `cpack --config build/CPackConfig.cmake` (scripts/package).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvin-ble-bridge)
set(CPACK_PACKAGE_VENDOR Quorvin)
set(CPACK_PACKAGE_CONTACT "${QUORVIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${PROJECT_DESCRIPTION}
 The native-messaging host that the Quorvin Firefox extension starts to reach the user's
 phone over Bluetooth LE. The package registers it with Firefox system-wide.")
# The package always installs below /usr, the only place Firefox reads system-wide manifests
# from, whatever prefix this tree was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_ENHANCES "firefox-esr, firefox")
# Dependencies come from what the executable actually links, so they follow the link line
# (static C++ runtime today, system libraries later) without a hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
