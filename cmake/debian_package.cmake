# The documents a Debian package carries, installed by `cmake --install` as well, and the
# package itself: `cpack --config build/CPackConfig.cmake` (scripts/package). lintian checks the
# result in the tests (label install).
set(packaging_source ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_build ${PROJECT_BINARY_DIR}/packaging)

# Debian wants man pages and changelogs compressed with gzip -9n: no name or time stamp inside,
# so the same sources give the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(packaged_documents)
function(quorvin_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_build}
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
  set(packaged_documents ${packaged_documents} ${output} PARENT_SCOPE)
endfunction()

set(man_pages quorvin-ble-bridge.1)
if(TARGET quorvin-ble-bridge-doctor)
  list(APPEND man_pages quorvin-ble-bridge-doctor.1)
endif()
foreach(page IN LISTS man_pages)
  quorvin_gzip(${packaging_source}/man/${page} ${packaging_build}/${page}.gz)
  install(FILES ${packaging_build}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
quorvin_gzip(${packaging_source}/debian/changelog ${packaging_build}/changelog.Debian.gz)
add_custom_target(packaged_documents ALL DEPENDS ${packaged_documents})
install(FILES ${packaging_build}/changelog.Debian.gz ${packaging_source}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's overrides, each with its reason above it.
set(lintian_overrides ${packaging_source}/debian/lintian-overrides)
if(QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS)
  file(READ ${lintian_overrides} overrides)
  string(APPEND overrides
    "# Google Chrome and Microsoft Edge read system-wide host manifests only from /etc/opt/chrome and\n"
    "# /etc/opt/edge, the folders of their own packages: no folder of Debian's would be read.\n"
    "quorvin-ble-bridge: dir-or-file-in-etc-opt [etc/opt/*]\n")
  set(lintian_overrides ${packaging_build}/lintian-overrides)
  file(WRITE ${lintian_overrides} "${overrides}")
endif()
install(FILES ${lintian_overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quorvin-ble-bridge)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvin-ble-bridge)
set(CPACK_PACKAGE_VENDOR Quorvin)
set(CPACK_PACKAGE_CONTACT "${QUORVIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# CPack puts the summary first, as the synopsis; this is the extended description after it,
# which tells what the synopsis does not.
if(QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Firefox and the Chromium-family browsers start this native-messaging host for
the Quorvin extension, which uses it to have the phone sign the user in to
websites. The package registers it with Firefox, Google Chrome, Chromium,
Microsoft Edge, Brave and Opera system-wide. quorvin-ble-bridge-doctor tells
why a browser cannot use it, or why it finds no Bluetooth.")
else()
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Firefox starts this native-messaging host for the Quorvin extension, which
uses it to have the phone sign the user in to websites. The package registers
it with Firefox system-wide. quorvin-ble-bridge-doctor tells why a browser
cannot use it, or why it finds no Bluetooth.")
endif()
# A Debian revision: the packaging is not part of the upstream version, and its changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The package always installs below /usr, the only place Firefox reads system-wide manifests
# from, whatever prefix this tree was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ENHANCES "firefox-esr, firefox")
if(QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS)
  # Files below /etc are the administrator's once installed: dpkg keeps their changes (conffiles).
  set(CPACK_DEBIAN_PACKAGE_ENHANCES "${CPACK_DEBIAN_PACKAGE_ENHANCES}, chromium")
  set(conffiles "")
  foreach(dir IN LISTS QUORVIN_CHROMIUM_SYSTEM_MANIFEST_DIRS)
    string(APPEND conffiles "${dir}/${QUORVIN_NATIVE_HOST_NAME}.json\n")
  endforeach()
  file(WRITE ${packaging_build}/conffiles "${conffiles}")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${packaging_build}/conffiles)
endif()
# Without BlueZ on the machine the bridge has no Bluetooth, so apt brings it along by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
# Dependencies come from what the executables actually link, so they follow the link line
# (static C++ runtime today, system libraries later) without a hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Directories as Debian has them, whatever the umask of the packaging user.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
