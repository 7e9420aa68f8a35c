# Runs the manifest functions on their own (cmake -P), as the configure and the install step do.
#   -DNAME=...                      checks a host name
#   -DNAME=... -DEXE=... -DOUT=...  also writes a manifest for that executable
#   -DORIGINS=...                   checks a list of Chromium extension origins
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/native_manifest.cmake)
if(DEFINED ORIGINS)
  quorvin_check_chromium_origins("${ORIGINS}")
elseif(DEFINED OUT)
  quorvin_write_native_manifest(FILE "${OUT}" NAME "${NAME}" DESCRIPTION "probe \"quoted\" \\ text"
                                PATH "${EXE}" EXTENSION_ID "probe@example.org")
else()
  quorvin_check_native_host_name("${NAME}")
endif()
