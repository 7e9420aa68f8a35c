#include "doctor/manifest_places.h"

#include "doctor/manifest_folders.h"

namespace quorvin::doctor {

std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs) {
  std::vector<ManifestPlace> places;
  for (const ManifestFolder& row : MANIFEST_FOLDERS) {
    const std::string why_not = row.unread;
    places.push_back(ManifestPlace{row.browser, (row.below_home ? home : root) / row.folder, why_not.empty(), why_not,
                                   row.flatpak_wrapper});
  }
  for (const std::filesystem::path& dir : extra_dirs)
    places.push_back(ManifestPlace{"given folder", dir, true, "", false});
  return places;
}

}  // namespace quorvin::doctor
