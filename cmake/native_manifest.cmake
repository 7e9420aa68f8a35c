# The Firefox native-messaging host manifest: how it is named and what it says. Functions only,
# with no build or install effects of their own: the install step and `cmake -P` include this
# file as well as the configure.
# The install step runs this without the project's policy settings; functions keep these.
cmake_policy(VERSION 3.25)

# Firefox takes host names of word characters in parts separated by single dots. Upper case is
# kept out as well: the manifest's file name must equal the name, and the host name is also
# what an extension passes to connectNative, so one spelling avoids surprises on any file system.
function(quorvin_check_native_host_name name)
  if(NOT name MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
    message(FATAL_ERROR "QUORVIN_NATIVE_HOST_NAME \"${name}\" is not a usable native-messaging host name: "
                        "use lower-case letters, digits and underscores, in parts joined by single dots "
                        "(for example app.quorvin.ble_bridge)")
  endif()
endfunction()

# Chrome refuses a whole host manifest when one of its allowed_origins is not an extension origin,
# so a bad entry would silently turn every Chromium-family browser away: refuse it here instead.
# An extension id is 32 letters from a to p (the hexadecimal digits of a key's hash, shifted).
function(quorvin_check_chromium_origins origins)
  foreach(origin IN LISTS origins)
    # "chrome-extension://", the id, "/": 19 + 32 + 1 bytes (CMake's expressions count no repeats).
    string(LENGTH "${origin}" length)
    if(NOT origin MATCHES "^chrome-extension://[a-p]+/$" OR NOT length EQUAL 52)
      message(FATAL_ERROR "QUORVIN_CHROMIUM_EXTENSION_ORIGINS: \"${origin}\" is not a Chromium extension origin: "
                          "write each as chrome-extension://<id>/, the id being the 32 letters a-p that "
                          "chrome://extensions shows, and separate them with semicolons")
    endif()
  endforeach()
endfunction()

function(_quorvin_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes a host manifest to FILE: Firefox's, which lists EXTENSION_ID in allowed_extensions, or,
# given ORIGINS, a Chromium-family browser's, which lists them in allowed_origins. PATH must be
# absolute: neither browser resolves a relative one against anything useful on Linux or macOS,
# they simply fail to start the host.
function(quorvin_write_native_manifest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "FILE;NAME;DESCRIPTION;PATH;EXTENSION_ID" "ORIGINS")
  quorvin_check_native_host_name("${arg_NAME}")
  if(NOT IS_ABSOLUTE "${arg_PATH}")
    message(FATAL_ERROR "the native-messaging host path must be absolute, not \"${arg_PATH}\"")
  endif()
  foreach(member NAME DESCRIPTION PATH)
    _quorvin_json_string(${member} "${arg_${member}}")
  endforeach()
  if(DEFINED arg_ORIGINS)
    quorvin_check_chromium_origins("${arg_ORIGINS}")
    set(allowed_key allowed_origins)
    set(allowed_values "${arg_ORIGINS}")
  else()
    set(allowed_key allowed_extensions)
    set(allowed_values "${arg_EXTENSION_ID}")
  endif()
  set(allowed "")
  foreach(value IN LISTS allowed_values)
    _quorvin_json_string(value "${value}")
    if(allowed STREQUAL "")
      set(allowed "${value}")
    else()
      string(APPEND allowed ", ${value}")
    endif()
  endforeach()
  set(text "{\n  \"name\": ${NAME},\n  \"description\": ${DESCRIPTION},\n  \"path\": ${PATH},\n")
  string(APPEND text "  \"type\": \"stdio\",\n  \"${allowed_key}\": [${allowed}]\n}\n")
  # A text the JSON reader refuses (say, a control character in a path) must not reach a browser,
  # which would only report that the host is missing.
  string(JSON parsed_path ERROR_VARIABLE json_error GET "${text}" path)
  if(json_error OR NOT parsed_path STREQUAL arg_PATH)
    message(FATAL_ERROR "could not write the host path \"${arg_PATH}\" into a JSON manifest: ${json_error}")
  endif()
  file(WRITE "${arg_FILE}" "${text}")
endfunction()

# Directories in which Firefox on Linux looks for system-wide host manifests.
set(QUORVIN_FIREFOX_SYSTEM_MANIFEST_DIRS
    /usr/lib/mozilla/native-messaging-hosts /usr/lib64/mozilla/native-messaging-hosts)

# Runs at install time (also under CPack, which installs with DESTDIR and the package's prefix),
# so the manifest names the executable where this very install puts it, even when the prefix is
# changed on the `cmake --install` command line.
function(quorvin_install_native_manifest)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
                        "NAME;DESCRIPTION;EXTENSION_ID;BINDIR;MANIFEST_DIR;EXECUTABLE_NAME;STAGING_DIR" "")
  foreach(dir_var BINDIR MANIFEST_DIR)
    if(IS_ABSOLUTE "${arg_${dir_var}}")
      set(${dir_var} "${arg_${dir_var}}")
    else()
      set(${dir_var} "${CMAKE_INSTALL_PREFIX}/${arg_${dir_var}}")
    endif()
  endforeach()
  set(executable "${BINDIR}/${arg_EXECUTABLE_NAME}")

  # One staging file per destination, so concurrent installs to different places never share one.
  string(MD5 key "$ENV{DESTDIR}|${executable}|${MANIFEST_DIR}")
  set(staged "${arg_STAGING_DIR}/${key}/${arg_NAME}.json")
  quorvin_write_native_manifest(FILE "${staged}" NAME "${arg_NAME}" DESCRIPTION "${arg_DESCRIPTION}"
                                PATH "${executable}" EXTENSION_ID "${arg_EXTENSION_ID}")
  file(INSTALL DESTINATION "${MANIFEST_DIR}" TYPE FILE FILES "${staged}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  # file(INSTALL) records what it installs in this function's scope only; install_manifest.txt
  # is written from the caller's, and a scripted uninstall reads it.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)

  cmake_path(NORMAL_PATH MANIFEST_DIR)
  string(REGEX REPLACE "/$" "" MANIFEST_DIR "${MANIFEST_DIR}")
  if(NOT MANIFEST_DIR IN_LIST QUORVIN_FIREFOX_SYSTEM_MANIFEST_DIRS)
    message(NOTICE
      "Firefox does not read host manifests from ${MANIFEST_DIR}. To let it start the bridge, either "
      "install with the prefix /usr, or register the installed executable for one user with\n"
      "  scripts/install-host --user --executable ${executable}")
  endif()
endfunction()

# Runs at install time, as the Firefox manifest's step does: the Chromium-family browsers' host
# manifests, naming the executable where this install puts it, in their system-wide folders
# (SYSTEM_DIRS, absolute: those browsers read no folder below an install prefix). Only an install
# to the system's prefix /usr writes them (below DESTDIR when staged, as the package is); any other
# prefix is a private install, which gets a note of how to register per user instead.
function(quorvin_install_chromium_manifests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DESCRIPTION;BINDIR;EXECUTABLE_NAME;STAGING_DIR"
                        "ORIGINS;SYSTEM_DIRS")
  if(IS_ABSOLUTE "${arg_BINDIR}")
    set(executable "${arg_BINDIR}/${arg_EXECUTABLE_NAME}")
  else()
    set(executable "${CMAKE_INSTALL_PREFIX}/${arg_BINDIR}/${arg_EXECUTABLE_NAME}")
  endif()
  cmake_path(NORMAL_PATH CMAKE_INSTALL_PREFIX OUTPUT_VARIABLE prefix)
  string(REGEX REPLACE "/$" "" prefix "${prefix}")
  if(NOT prefix STREQUAL "/usr")
    message(NOTICE
      "Chromium-family browsers read system-wide host manifests only from /etc (${arg_SYSTEM_DIRS}), which an "
      "install with the prefix ${prefix} leaves alone. To let one start the bridge, install with the prefix /usr, or "
      "register the installed executable for one user with\n"
      "  scripts/install-host --user --browser chrome --executable ${executable}")
    return()
  endif()
  string(MD5 key "$ENV{DESTDIR}|${executable}|chromium")
  set(staged "${arg_STAGING_DIR}/${key}/${arg_NAME}.json")
  quorvin_write_native_manifest(FILE "${staged}" NAME "${arg_NAME}" DESCRIPTION "${arg_DESCRIPTION}"
                                PATH "${executable}" ORIGINS "${arg_ORIGINS}")
  foreach(dir IN LISTS arg_SYSTEM_DIRS)
    file(INSTALL DESTINATION "${dir}" TYPE FILE FILES "${staged}"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
