# How browsers find the bridge: the host manifests for the build tree, the install rules, and the
# Debian package. Chromium-family browsers get manifests only from a build that allows their
# extension (QUORVIN_CHROMIUM_EXTENSION_ORIGINS): any other build refuses every one of them.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/native_manifest.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/manifest_folders.cmake)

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
# The Chromium one beside it, where scripts/install-host looks for it.
if(QUORVIN_CHROMIUM_EXTENSION_ORIGINS)
  set(QUORVIN_BUILD_CHROMIUM_MANIFEST ${PROJECT_BINARY_DIR}/native-host/chromium/${QUORVIN_NATIVE_HOST_NAME}.json)
  quorvin_write_native_manifest(
    FILE "${QUORVIN_BUILD_CHROMIUM_MANIFEST}"
    NAME "${QUORVIN_NATIVE_HOST_NAME}"
    DESCRIPTION "${PROJECT_DESCRIPTION}"
    PATH "${bridge_dir}/quorvin-ble-bridge"
    ORIGINS "${QUORVIN_CHROMIUM_EXTENSION_ORIGINS}")
endif()

install(TARGETS quorvin-ble-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The companion is no command of its own: it goes to a libexec folder of the bridge's, where the
# bridge looks for it relative to its own place.
if(QUORVIN_BLUEZ_COMPANION)
  install(TARGETS ${QUORVIN_BLUEZ_COMPANION} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quorvin-ble-bridge)
endif()
if(TARGET quorvin-ble-bridge-doctor)
  install(TARGETS quorvin-ble-bridge-doctor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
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
# The Chromium family's system-wide folders are Linux's /etc ones; macOS installs have no
# system-wide registration here.
set(QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS "")
if(QUORVIN_CHROMIUM_EXTENSION_ORIGINS AND NOT APPLE)
  quorvin_chromium_system_manifest_dirs(${PROJECT_SOURCE_DIR}/scripts/manifest-folders.json linux
                                        QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS)
  # Each list element a bracket argument of its own: one holding semicolons would stay one value.
  list(JOIN QUORVIN_CHROMIUM_EXTENSION_ORIGINS "]] [[" origins_code)
  list(JOIN QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS "]] [[" dirs_code)
  install(CODE "
    include([[${CMAKE_CURRENT_LIST_DIR}/native_manifest.cmake]])
    quorvin_install_chromium_manifests(
      NAME [[${QUORVIN_NATIVE_HOST_NAME}]]
      DESCRIPTION [[${PROJECT_DESCRIPTION}]]
      ORIGINS [[${origins_code}]]
      BINDIR [[${CMAKE_INSTALL_BINDIR}]]
      EXECUTABLE_NAME quorvin-ble-bridge
      SYSTEM_DIRS [[${dirs_code}]]
      STAGING_DIR [[${PROJECT_BINARY_DIR}/native-host-staging]])
  ")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
