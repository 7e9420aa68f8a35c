# The doctor's table of manifest folders, generated from scripts/manifest-folders.json, which
# scripts/install-host reads as it runs: one list for both. Configuring again after that file
# changes is automatic.

# A CMake string as the text of a C++ string literal.
function(quorvin_cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes `header` with the rows of `platform` whose base is the user's home or the system's root
# (a browser bundle's folder is one the doctor is given with --dir).
function(quorvin_write_manifest_folders_header json_file platform header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${json_file}")
  file(READ "${json_file}" json)
  string(JSON count LENGTH "${json}" folders)
  math(EXPR last "${count} - 1")
  set(rows "")
  foreach(index RANGE ${last})
    string(JSON row_platform GET "${json}" folders ${index} platform)
    string(JSON base GET "${json}" folders ${index} base)
    if(NOT row_platform STREQUAL platform OR base STREQUAL "bundle")
      continue()
    endif()
    if(NOT base MATCHES "^(home|root)$")
      message(FATAL_ERROR "${json_file}: row ${index} has the base '${base}', not home, root or bundle")
    endif()
    string(JSON name GET "${json}" folders ${index} name)
    string(JSON folder GET "${json}" folders ${index} folder)
    string(JSON why_not ERROR_VARIABLE no_why_not GET "${json}" folders ${index} unread)
    if(no_why_not)
      set(why_not "")
    endif()
    string(JSON wrapper ERROR_VARIABLE no_wrapper GET "${json}" folders ${index} wrapper)
    if(no_wrapper OR NOT wrapper)
      set(wrapper false)
    else()
      set(wrapper true)
    endif()
    if(base STREQUAL "home")
      set(below_home true)
    else()
      set(below_home false)
    endif()
    quorvin_cxx_literal(name "${name}")
    quorvin_cxx_literal(folder "${folder}")
    quorvin_cxx_literal(why_not "${why_not}")
    string(APPEND rows "    {${name}, ${below_home}, ${folder}, ${wrapper}, ${why_not}},\n")
  endforeach()
  string(JSON flatpak_app GET "${json}" flatpak app)
  string(JSON flatpak_override GET "${json}" flatpak override)
  quorvin_cxx_literal(flatpak_app "${flatpak_app}")
  quorvin_cxx_literal(flatpak_override "${flatpak_override}")
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
// Generated from scripts/manifest-folders.json by cmake/manifest_folders.cmake: edit that file.
#pragma once

namespace quorvin::doctor {

struct ManifestFolder {
  const char* browser;  // how the doctor names who reads it (or who it was meant for)
  bool below_home;      // below the user's home, else below the system's root
  const char* folder;
  bool flatpak_wrapper;  // its manifests name a wrapper that leaves a Flatpak sandbox
  const char* unread;    // empty when a browser reads it; else what is wrong with it
};

inline constexpr ManifestFolder MANIFEST_FOLDERS[] = {
@rows@};

inline constexpr const char* FLATPAK_APP = @flatpak_app@;
inline constexpr const char* FLATPAK_OVERRIDE_COMMAND = @flatpak_override@;

}  // namespace quorvin::doctor
]])
endfunction()
