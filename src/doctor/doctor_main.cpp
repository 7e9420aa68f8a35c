// quorvin-ble-bridge-doctor: tells why a browser cannot start the bridge, or why the bridge
// finds no Bluetooth, with one next step for each cause. The bridge itself says no more than
// "no Bluetooth adapter found"; this names which of the possible causes it is.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/companion_path.h"
#include "doctor/bluez_checks.h"
#include "doctor/executable_checks.h"
#include "doctor/manifest_checks.h"
#include "doctor/report.h"
#include "doctor/system_checks.h"
#include "protocol/version.h"

namespace quorvin::doctor {
namespace {

constexpr int kUsageError = 2;
constexpr std::chrono::seconds kBusCallLimit{5};

constexpr std::string_view kUsage =
    "usage: quorvin-ble-bridge-doctor [--json] [--dir FOLDER]...\n"
    "Checks what a browser launch of quorvin-ble-bridge needs and names what is missing.\n"
    "  --json        one JSON object instead of text\n"
    "  --dir FOLDER  look for the host manifest in FOLDER too (a Tor Browser bundle's, say)\n"
    "Exit status 0 when everything is in place, 1 when something is missing.\n";

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
  return "/";
}

// Where Chromium keeps its user data folders: $XDG_CONFIG_HOME when set, else ~/.config.
std::filesystem::path config_dir(const std::filesystem::path& home) {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') return config;
  return home / ".config";
}

std::string own_sibling(const char* name) {
  const auto directory = own_directory();
  return directory ? (*directory / name).string() : std::string();
}

Checks run_checks(const std::filesystem::path& root, const std::vector<std::filesystem::path>& extra_dirs) {
  Checks checks;
  const std::filesystem::path home = home_dir();
  append(checks, check_confinement(ProcessView{[](const char* name) { return std::getenv(name); },
                                               [](const std::filesystem::path& path) {
                                                 std::error_code error;
                                                 return std::filesystem::exists(path, error);
                                               },
                                               static_cast<unsigned>(::geteuid())}));

  ManifestSurvey survey =
      survey_manifests(manifest_places(home, config_dir(home), root, extra_dirs), QUORVIN_NATIVE_HOST_NAME,
                       QUORVIN_FIREFOX_EXTENSION_ID, split_origins(QUORVIN_CHROMIUM_EXTENSION_ORIGINS));
  append(checks, std::move(survey.checks));
  append(checks, check_sandboxed_browsers(home, root));
  if (survey.flatpak_registered) checks.push_back(check_flatpak_override(home, root));

  // With no manifest to follow, the bridge installed beside the doctor is the one to try.
  if (survey.executables.empty()) {
    if (std::string beside = own_sibling("quorvin-ble-bridge"); !beside.empty()) survey.executables.push_back(beside);
  }
  const BridgeIdentity identity{"quorvin-ble-bridge " + std::string(BRIDGE_VERSION) + "\n", QUORVIN_COMPANION_DIR,
                                QUORVIN_BLUEZ_COMPANION};
  for (const std::string& executable : survey.executables)
    append(checks, check_bridge_executable(executable, identity));

  append(checks, check_rfkill("/sys/class/rfkill"));
  append(checks, judge_bluez(bluez::probe_bluez(kBusCallLimit)));
  return checks;
}

int run(int argc, char** argv) {
  bool json = false;
  std::filesystem::path root = "/";
  std::vector<std::filesystem::path> extra_dirs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--json") {
      json = true;
    } else if (argument == "--dir" && i + 1 < argc && argv[i + 1][0] == '/') {
      extra_dirs.emplace_back(argv[++i]);
    } else if (argument == "--root" && i + 1 < argc && argv[i + 1][0] == '/') {
      // Not in the usage: the tests stage system-wide folders below a folder of their own, as
      // scripts/install-host --root does.
      root = argv[++i];
    } else if (argument == "--help" || argument == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "quorvin-ble-bridge-doctor: unknown or incomplete argument " << argument
                << " (--dir takes an absolute folder)\n"
                << kUsage;
      return kUsageError;
    }
  }
  const Checks checks = run_checks(root, extra_dirs);
  std::cout << (json ? render_json(checks) : render_text(checks)) << std::flush;
  return exit_status(checks);
}

}  // namespace
}  // namespace quorvin::doctor

int main(int argc, char** argv) {
  try {
    return quorvin::doctor::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "quorvin-ble-bridge-doctor: " << e.what() << "\n";
    return 1;
  }
}
