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

function(_quorvin_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  string(REPLACE "\t" "\\t" text "${text}")
  string(REPLACE "\r" "\\r" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes the manifest to FILE. PATH must be absolute: Firefox on Linux does not resolve a
# relative one against anything useful, it simply fails to start the host.
function(quorvin_write_native_manifest)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "FILE;NAME;DESCRIPTION;PATH;EXTENSION_ID" "")
  quorvin_check_native_host_name("${arg_NAME}")
  if(NOT IS_ABSOLUTE "${arg_PATH}")
    message(FATAL_ERROR "the native-messaging host path must be absolute, not \"${arg_PATH}\"")
  endif()
  foreach(member NAME DESCRIPTION PATH EXTENSION_ID)
    _quorvin_json_string(${member} "${arg_${member}}")
  endforeach()
  set(text "{\n  \"name\": ${NAME},\n  \"description\": ${DESCRIPTION},\n  \"path\": ${PATH},\n")
  string(APPEND text "  \"type\": \"stdio\",\n  \"allowed_extensions\": [${EXTENSION_ID}]\n}\n")
  # A text the JSON reader refuses (say, a control character in a path) must not reach Firefox,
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
