#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvin::doctor {

// A folder where host manifests are put, and whether some browser reads it.
struct ManifestPlace {
  std::string browser;  // "Firefox", "Flatpak Firefox", "Google Chrome", … or what put it wrong
  std::filesystem::path dir;
  bool read_by_a_browser = true;
  std::string why_not;           // for a folder no browser reads: what is wrong with it
  bool flatpak_wrapper = false;  // its manifests name a wrapper that leaves the Flatpak sandbox
  bool chromium = false;         // a Chromium-family browser reads it: allowed_origins decide
};

// Every folder the doctor looks at for a user whose home is `home` and whose configuration
// folder is `config` ($XDG_CONFIG_HOME, else home/.config), system-wide folders below `root`
// ("/" outside the tests), then `extra_dirs` (a Tor Browser bundle's, for example).
std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& config,
                                           const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs);

}  // namespace quorvin::doctor
