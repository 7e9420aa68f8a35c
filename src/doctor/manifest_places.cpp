#include "doctor/manifest_places.h"

#include "doctor/manifest_folders.h"

namespace quorvin::doctor {

std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& config,
                                           const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs) {
  std::vector<ManifestPlace> places;
  for (const ManifestFolder& row : MANIFEST_FOLDERS) {
    const std::string why_not = row.unread;
    const std::filesystem::path& base =
        row.base == ManifestBase::Home ? home : row.base == ManifestBase::Config ? config : root;
    places.push_back(
        ManifestPlace{row.browser, base / row.folder, why_not.empty(), why_not, row.flatpak_wrapper, row.chromium});
  }
  for (const std::filesystem::path& dir : extra_dirs)
    places.push_back(ManifestPlace{"given folder", dir, true, "", false, false});
  return places;
}

std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs) {
  return manifest_places(home, home / ".config", root, extra_dirs);
}

}  // namespace quorvin::doctor
