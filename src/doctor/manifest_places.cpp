#include "doctor/manifest_places.h"

namespace quorvin::doctor {
namespace {

ManifestPlace read_by(std::string browser, std::filesystem::path dir) {
  return ManifestPlace{std::move(browser), std::move(dir), true, ""};
}

ManifestPlace wrong(std::string browser, std::filesystem::path dir, std::string why_not) {
  return ManifestPlace{std::move(browser), std::move(dir), false, std::move(why_not)};
}

}  // namespace

std::vector<ManifestPlace> manifest_places(const std::filesystem::path& home, const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& extra_dirs) {
  const std::filesystem::path usr = root / "usr";
  std::vector<ManifestPlace> places = {
      // Debian's and Mozilla's Firefox, and Ubuntu's snap Firefox, whose desktop portal reads
      // the folders of the host outside the sandbox.
      read_by("Firefox", home / ".mozilla/native-messaging-hosts"),
      read_by("Firefox", usr / "lib/mozilla/native-messaging-hosts"),
      read_by("Firefox", usr / "lib64/mozilla/native-messaging-hosts"),
      read_by(FLATPAK_FIREFOX, home / ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"),
      read_by("LibreWolf", home / ".librewolf/native-messaging-hosts"),
      read_by("LibreWolf", usr / "lib/librewolf/native-messaging-hosts"),
      read_by("Waterfox", home / ".waterfox/native-messaging-hosts"),
      read_by("Waterfox", usr / "lib/waterfox/native-messaging-hosts"),
      // The usual wrong ones.
      wrong("snap Firefox", home / "snap/firefox/common/.mozilla/native-messaging-hosts",
            "the snap Firefox never reads this folder; its portal reads ~/.mozilla/native-messaging-hosts"),
      wrong("Firefox", usr / "local/lib/mozilla/native-messaging-hosts",
            "Firefox reads system-wide manifests only from /usr/lib/mozilla and /usr/lib64/mozilla"),
      wrong("Chromium", home / ".config/chromium/NativeMessagingHosts",
            "a Chromium folder: the bridge refuses every Chromium-family caller"),
      wrong("Google Chrome", home / ".config/google-chrome/NativeMessagingHosts",
            "a Chromium folder: the bridge refuses every Chromium-family caller"),
      wrong("Google Chrome", root / "etc/opt/chrome/native-messaging-hosts",
            "a Chromium folder: the bridge refuses every Chromium-family caller"),
  };
  for (const std::filesystem::path& dir : extra_dirs) places.push_back(read_by("given folder", dir));
  return places;
}

}  // namespace quorvin::doctor
