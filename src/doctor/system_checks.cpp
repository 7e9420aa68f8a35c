#include "doctor/system_checks.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "doctor/manifest_folders.h"

namespace quorvin::doctor {
namespace {

std::string read_trimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

Checks check_rfkill(const std::filesystem::path& sysfs_rfkill) {
  Checks checks;
  std::error_code error;
  std::vector<std::filesystem::path> radios;
  for (const auto& entry : std::filesystem::directory_iterator(sysfs_rfkill, error)) radios.push_back(entry.path());
  std::sort(radios.begin(), radios.end());
  for (const std::filesystem::path& radio : radios) {
    if (read_trimmed(radio / "type") != "bluetooth") continue;
    const std::string subject = "rfkill " + read_trimmed(radio / "name") + " (" + radio.filename().string() + ")";
    if (read_trimmed(radio / "hard") == "1") {
      checks.push_back({subject, CheckStatus::Problem, "Bluetooth is hard-blocked (a switch, a key or the firmware)",
                        "turn the wireless switch or key on, or enable Bluetooth in the firmware settings"});
    } else if (read_trimmed(radio / "soft") == "1") {
      checks.push_back({subject, CheckStatus::Problem, "Bluetooth is soft-blocked", "rfkill unblock bluetooth"});
    } else {
      checks.push_back({subject, CheckStatus::Ok, "not blocked", ""});
    }
  }
  if (checks.empty()) {
    checks.push_back({"rfkill", CheckStatus::Note, "no Bluetooth radio known to rfkill", ""});
  }
  return checks;
}

Checks check_confinement(const ProcessView& view) {
  Checks checks;
  const std::string outside =
      "run quorvin-ble-bridge-doctor in a terminal outside the sandbox, as the user who runs Firefox";
  const char* snap = view.getenv("SNAP_NAME");
  const char* container = view.getenv("container");
  if (snap != nullptr && *snap != '\0') {
    checks.push_back({"sandbox", CheckStatus::Warning,
                      "running inside the snap " + std::string(snap) + ": folders, bus and devices are the sandbox's",
                      outside});
  } else if (view.exists("/.flatpak-info")) {
    checks.push_back({"sandbox", CheckStatus::Warning,
                      "running inside a Flatpak sandbox: folders, bus and devices are the sandbox's", outside});
  } else if (container != nullptr && std::string_view(container) == "firejail") {
    checks.push_back(
        {"sandbox", CheckStatus::Warning,
         "running inside firejail: a Firefox profile that blocks the system bus blocks the bridge too",
         "allow the system bus in the firejail profile (no 'nodbus' or 'dbus-system none'), or " + outside});
  } else {
    checks.push_back({"sandbox", CheckStatus::Ok, "none (no snap, Flatpak or firejail)", ""});
  }
  if (view.effective_uid == 0) {
    checks.push_back({"user", CheckStatus::Warning,
                      "running as root: the manifests in root's home and root's rights on the bus are what was checked",
                      "run it again as the user who runs Firefox"});
  } else {
    checks.push_back({"user", CheckStatus::Ok, "uid " + std::to_string(view.effective_uid), ""});
  }
  return checks;
}

Checks check_sandboxed_browsers(const std::filesystem::path& home, const std::filesystem::path& root) {
  Checks checks;
  for (const SandboxedInstall& install : SANDBOXED_INSTALLS) {
    const std::filesystem::path folder = (install.base == ManifestBase::Home ? home : root) / install.folder;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) continue;
    checks.push_back({std::string(install.browser) + " (" + folder.string() + ")", CheckStatus::Warning, SANDBOXED_WHY,
                      SANDBOXED_NEXT_STEP});
  }
  return checks;
}

Check check_flatpak_override(const std::filesystem::path& home, const std::filesystem::path& root) {
  const std::filesystem::path overrides[] = {home / ".local/share/flatpak/overrides" / FLATPAK_APP,
                                             root / "var/lib/flatpak/overrides" / FLATPAK_APP};
  for (const std::filesystem::path& file : overrides) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line == "org.freedesktop.Flatpak=talk") {
        return {"Flatpak override", CheckStatus::Ok,
                std::string(FLATPAK_APP) + " may call flatpak-spawn (" + file.string() + ")", ""};
      }
    }
  }
  return {"Flatpak override", CheckStatus::Problem,
          "the Flatpak Firefox may not call flatpak-spawn, so its wrapper cannot start the bridge",
          FLATPAK_OVERRIDE_COMMAND};
}

}  // namespace quorvin::doctor
