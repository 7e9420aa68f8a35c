#include "doctor/manifest_places.h"

#include <algorithm>

#include "doctor/manifest_folders.h"

namespace quorvin::doctor {

std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& config,
                                           const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs) {
  std::vector<ManifestPlace> places;
  for (const ManifestFolder& row : MANIFEST_FOLDERS) {
    const std::string why_not = row.unread;
    const std::filesystem::path& base = row.base == ManifestBase::Home     ? home
                                        : row.base == ManifestBase::Config ? config
                                                                           : root;
    const std::filesystem::path dir = base / row.folder;
    // Browsers that share a folder (Opera reads Google Chrome's, Brave Chromium's) are one place,
    // named after the first of them.
    if (std::any_of(places.begin(), places.end(), [&](const ManifestPlace& place) { return place.dir == dir; })) {
      continue;
    }
    places.push_back(ManifestPlace{row.browser, dir, why_not.empty(), why_not, row.flatpak_wrapper, row.chromium});
  }
  for (const std::filesystem::path& dir : extra_dirs)
    places.push_back(ManifestPlace{"given folder", dir, true, "", false, false});
  return places;
}

}  // namespace quorvin::doctor
