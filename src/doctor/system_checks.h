#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "doctor/check.h"

namespace quorvin::doctor {

// The radios rfkill knows below `sysfs_rfkill` (/sys/class/rfkill): a blocked Bluetooth radio
// leaves BlueZ with an adapter it cannot power.
Checks check_rfkill(const std::filesystem::path& sysfs_rfkill);

// What the process can see of its own confinement.
struct ProcessView {
  std::function<const char*(const char*)> getenv;
  std::function<bool(const std::filesystem::path&)> exists;
  unsigned effective_uid = 0;
};

// A snap, Flatpak or firejail sandbox, and running as root: each makes what the doctor sees
// differ from what a browser launch of the bridge sees.
Checks check_confinement(const ProcessView& view);

// Chromium-family browsers in a snap or Flatpak sandbox, found by the folders their installs leave
// below `home` and `root`: none of them can start the bridge outside its sandbox.
Checks check_sandboxed_browsers(const std::filesystem::path& home, const std::filesystem::path& root);

// The Flatpak Firefox reaches the bridge through flatpak-spawn, which it may use only with the
// session bus name org.freedesktop.Flatpak granted; overrides live below `home` and `root`.
Check check_flatpak_override(const std::filesystem::path& home, const std::filesystem::path& root);

}  // namespace quorvin::doctor
