# The doctor's table of manifest folders, generated from scripts/manifest-folders.json, which
# scripts/install-host reads as it runs: one list for both. Configuring again after that file
# changes is automatic.

# A CMake string as the text of a C++ string literal.
function(quorvin_cxx_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Writes `header` with the rows of `platform` whose base is the user's home, the user's
# configuration folder or the system's root (a browser bundle's folder is one the doctor is given
# with --dir), and the sandboxed installs it warns about.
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
    if(base STREQUAL "home")
      set(base ManifestBase::Home)
    elseif(base STREQUAL "config")
      set(base ManifestBase::Config)
    elseif(base STREQUAL "root")
      set(base ManifestBase::Root)
    else()
      message(FATAL_ERROR "${json_file}: row ${index} has the base '${base}', not home, config, root or bundle")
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
    string(JSON family ERROR_VARIABLE no_family GET "${json}" folders ${index} family)
    if(NOT no_family AND family STREQUAL "chromium")
      set(chromium true)
    elseif(no_family OR family STREQUAL "firefox")
      set(chromium false)
    else()
      message(FATAL_ERROR "${json_file}: row ${index} has the family '${family}', not firefox or chromium")
    endif()
    quorvin_cxx_literal(name "${name}")
    quorvin_cxx_literal(folder "${folder}")
    quorvin_cxx_literal(why_not "${why_not}")
    string(APPEND rows "    {${name}, ${base}, ${folder}, ${wrapper}, ${chromium}, ${why_not}},\n")
  endforeach()
  string(JSON flatpak_app GET "${json}" flatpak app)
  string(JSON flatpak_override GET "${json}" flatpak override)
  quorvin_cxx_literal(flatpak_app "${flatpak_app}")
  quorvin_cxx_literal(flatpak_override "${flatpak_override}")

  set(sandboxed "")
  string(JSON installs_count LENGTH "${json}" sandboxed installs)
  math(EXPR installs_last "${installs_count} - 1")
  foreach(index RANGE ${installs_last})
    string(JSON name GET "${json}" sandboxed installs ${index} name)
    string(JSON base GET "${json}" sandboxed installs ${index} base)
    string(JSON folder GET "${json}" sandboxed installs ${index} folder)
    if(NOT base MATCHES "^(home|root)$")
      message(FATAL_ERROR "${json_file}: sandboxed install ${index} has the base '${base}', not home or root")
    endif()
    if(base STREQUAL "home")
      set(base ManifestBase::Home)
    else()
      set(base ManifestBase::Root)
    endif()
    quorvin_cxx_literal(name "${name}")
    quorvin_cxx_literal(folder "${folder}")
    string(APPEND sandboxed "    {${name}, ${base}, ${folder}},\n")
  endforeach()
  string(JSON sandboxed_why GET "${json}" sandboxed why)
  string(JSON sandboxed_next GET "${json}" sandboxed next)
  quorvin_cxx_literal(sandboxed_why "${sandboxed_why}")
  quorvin_cxx_literal(sandboxed_next "${sandboxed_next}")
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
// Generated from scripts/manifest-folders.json by cmake/manifest_folders.cmake: edit that file.
#pragma once

namespace quorvin::doctor {

enum class ManifestBase {
  Home,    // the user's home
  Config,  // the user's configuration folder: $XDG_CONFIG_HOME, else ~/.config
  Root,    // the system's root
};

struct ManifestFolder {
  const char* browser;  // how the doctor names who reads it (or who it was meant for)
  ManifestBase base;
  const char* folder;
  bool flatpak_wrapper;  // its manifests name a wrapper that leaves a Flatpak sandbox
  bool chromium;         // a Chromium-family browser's: allowed_origins instead of allowed_extensions
  const char* unread;    // empty when a browser reads it; else what is wrong with it
};

inline constexpr ManifestFolder MANIFEST_FOLDERS[] = {
@rows@};

inline constexpr const char* FLATPAK_APP = @flatpak_app@;
inline constexpr const char* FLATPAK_OVERRIDE_COMMAND = @flatpak_override@;

// Browsers whose sandbox keeps them from starting the bridge, by a folder their install leaves.
struct SandboxedInstall {
  const char* browser;
  ManifestBase base;  // Home or Root
  const char* folder;
};

inline constexpr SandboxedInstall SANDBOXED_INSTALLS[] = {
@sandboxed@};

inline constexpr const char* SANDBOXED_WHY = @sandboxed_why@;
inline constexpr const char* SANDBOXED_NEXT_STEP = @sandboxed_next@;

}  // namespace quorvin::doctor
]])
endfunction()

# The system-wide folders of `platform` where the Chromium-family browsers read host manifests:
# the one install-host writes for each browser (its first system-wide row), each once, absolute.
function(quorvin_chromium_system_manifest_dirs json_file platform out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${json_file}")
  file(READ "${json_file}" json)
  string(JSON count LENGTH "${json}" folders)
  math(EXPR last "${count} - 1")
  set(dirs "")
  set(browsers_seen "")
  foreach(index RANGE ${last})
    string(JSON row_platform GET "${json}" folders ${index} platform)
    string(JSON base GET "${json}" folders ${index} base)
    string(JSON family ERROR_VARIABLE no_family GET "${json}" folders ${index} family)
    string(JSON browser ERROR_VARIABLE no_browser GET "${json}" folders ${index} browser)
    if(NOT row_platform STREQUAL platform OR NOT base STREQUAL "root" OR no_family OR no_browser
       OR NOT family STREQUAL "chromium" OR browser IN_LIST browsers_seen)
      continue()
    endif()
    list(APPEND browsers_seen "${browser}")
    string(JSON folder GET "${json}" folders ${index} folder)
    if(NOT "/${folder}" IN_LIST dirs)
      list(APPEND dirs "/${folder}")
    endif()
  endforeach()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()
