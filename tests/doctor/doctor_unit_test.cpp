#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doctor/bluez_checks.h"
#include "doctor/manifest_checks.h"
#include "doctor/report.h"
#include "doctor/system_checks.h"

namespace quorvin::doctor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHost = "app.quorvin.ble_bridge";
constexpr const char* kExtension = "quorvin-extension@quorvin.app";

// A directory of its own for each test, removed with it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvin-doctor-unit-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << text;
  }

 private:
  fs::path path_;
};

TEST(DoctorManifest, ReadsTheJsonFirefoxReadsAndRefusesTheRest) {
  const std::string tail = R"(, "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})";
  const std::string good_head = R"({"name": "app.quorvin.ble_bridge", "path": "/bin/sh")";
  const std::string deep = good_head + R"(, "extra": )" + std::string(100000, '[') + std::string(100000, ']') + tail;
  struct Case {
    const char* name;
    std::string text;
    bool read;  // read as JSON, whatever else is wrong with it
  };
  const std::vector<Case> cases = {
      {"any JSON value", R"({"a": [1, -2.5e3, true, false, null, "x"]})", true},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
      {"white space around", " \n\t{}\r\n", true},
      {"nested far deeper than any manifest", deep, true},
      {"trailing comma", R"({"a": 1,})", false},
      {"unterminated", R"({"a": "b)", false},
      {"single quotes", "{'a': 1}", false},
      {"leading zero", "01", false},
      {"lone surrogate", R"("\ud800")", false},
      {"control character", "\"a\nb\"", false},
      {"two documents", "{} {}", false},
      {"empty", "", false},
      {"not UTF-8", "\"\xff\"", false},
  };
  for (const Case& c : cases) {
    const ManifestVerdict verdict = judge_manifest(c.text, kHost, kExtension);
    const bool refused = !verdict.faults.empty() && verdict.faults[0].starts_with("not JSON (");
    EXPECT_EQ(refused, !c.read) << c.name << ": " << (verdict.faults.empty() ? "" : verdict.faults[0]);
  }
  EXPECT_TRUE(judge_manifest(deep, kHost, kExtension).faults.empty()) << "a member no one reads changes nothing";

  struct Verdict {
    const char* name;
    std::string text;
    std::vector<std::string> faults;
  };
  const std::vector<Verdict> verdicts = {
      // Escapes are decoded before anything is compared.
      {"escaped name and path", R"({"name": "app.quorvin.ble\u005fbridge", "path": "\/bin\/sh")" + tail, {}},
      // Firefox's JSON.parse keeps the last of two members with one name.
      {"repeated type, the last one right",
       good_head + R"(, "type": "native", "allowed_extensions": ["quorvin-extension@quorvin.app"], "type": "stdio"})",
       {}},
      {"repeated type, the last one wrong",
       good_head + R"(, "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"], "type": "native"})",
       {"\"type\" is not \"stdio\""}},
      {"repeated name, the last one another host's",
       R"({"name": "app.quorvin.ble_bridge", "name": "other", "path": "/bin/sh")" + tail,
       {"not the file's name"}},
  };
  for (const Verdict& v : verdicts) {
    const ManifestVerdict verdict = judge_manifest(v.text, kHost, kExtension);
    ASSERT_EQ(verdict.faults.size(), v.faults.size()) << v.name << ": " << ::testing::PrintToString(verdict.faults);
    for (std::size_t i = 0; i < v.faults.size(); ++i) {
      EXPECT_NE(verdict.faults[i].find(v.faults[i]), std::string::npos) << v.name << ": " << verdict.faults[i];
    }
  }
  // A surrogate pair written as two escapes is one character, compared in UTF-8.
  EXPECT_TRUE(judge_manifest(R"({"name": "caf\u00e9\ud83d\ude00", "path": "/bin/sh")" + tail,
                             "caf\xc3\xa9\xf0\x9f\x98\x80", kExtension)
                  .faults.empty());
}

TEST(DoctorManifest, EachFaultIsNamed) {
  const std::string good_head = R"({"name": "app.quorvin.ble_bridge", "description": "d", )";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> faults;  // each expected fault contains this text, in order
  };
  const std::vector<Case> cases = {
      {"valid",
       good_head +
           R"("path": "/usr/bin/b", "type": "stdio", "allowed_extensions": ["x@y", "quorvin-extension@quorvin.app"]})",
       {}},
      {"not JSON", "{", {"not JSON"}},
      {"an array", "[]", {"not a JSON object"}},
      {"other name",
       R"({"name": "other", "path": "/b", "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})",
       {"not the file's name"}},
      {"relative path",
       good_head + R"("path": "b", "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})",
       {"is not absolute"}},
      {"no path",
       good_head + R"("type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})",
       {"no \"path\""}},
      {"wrong type",
       good_head + R"("path": "/b", "type": "native", "allowed_extensions": ["quorvin-extension@quorvin.app"]})",
       {"\"type\" is not \"stdio\""}},
      {"id in other case",
       good_head + R"("path": "/b", "type": "stdio", "allowed_extensions": ["Quorvin-extension@quorvin.app"]})",
       {"does not list"}},
      {"everything wrong",
       R"({"name": 1, "path": 2, "allowed_extensions": "quorvin-extension@quorvin.app"})",
       {"no \"name\"", "no \"path\"", "\"type\"", "does not list"}},
  };
  for (const Case& c : cases) {
    const ManifestVerdict verdict = judge_manifest(c.text, kHost, kExtension);
    ASSERT_EQ(verdict.faults.size(), c.faults.size()) << c.name;
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_NE(verdict.faults[i].find(c.faults[i]), std::string::npos) << c.name << ": " << verdict.faults[i];
    }
  }
}

TEST(DoctorManifest, SurveyFollowsUsableManifestsAndWarnsAboutFoldersNoBrowserReads) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path root = dir.path() / "root";
  const std::string executable = "/bin/sh";  // any executable file will do for the survey
  const std::string good = std::string(R"({"name": "app.quorvin.ble_bridge", "path": ")") + executable +
                           R"(", "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})";
  dir.write("home/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  dir.write("root/usr/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  dir.write("home/.var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  dir.write("home/snap/firefox/common/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  dir.write("root/usr/local/lib/mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  dir.write("home/.config/chromium/NativeMessagingHosts/app.quorvin.ble_bridge.json", good);
  dir.write("home/.mozilla/native-messaging-hosts/org.example.other.json", "not even JSON");

  const ManifestSurvey survey = survey_manifests(manifest_places(home, home / ".config", root, {}), kHost, kExtension);
  std::map<std::string, CheckStatus> seen;
  for (const Check& check : survey.checks) seen[check.subject] = check.status;
  const auto status_of = [&](const fs::path& folder) {
    return seen.at("manifest " + (folder / "app.quorvin.ble_bridge.json").string());
  };
  EXPECT_EQ(status_of(home / ".mozilla/native-messaging-hosts"), CheckStatus::Ok);
  EXPECT_EQ(status_of(root / "usr/lib/mozilla/native-messaging-hosts"), CheckStatus::Ok);
  EXPECT_EQ(status_of(home / ".var/app/org.mozilla.firefox/.mozilla/native-messaging-hosts"), CheckStatus::Ok);
  EXPECT_EQ(status_of(home / "snap/firefox/common/.mozilla/native-messaging-hosts"), CheckStatus::Warning);
  EXPECT_EQ(status_of(root / "usr/local/lib/mozilla/native-messaging-hosts"), CheckStatus::Warning);
  EXPECT_EQ(status_of(home / ".config/chromium/NativeMessagingHosts"), CheckStatus::Warning);
  EXPECT_EQ(seen.size(), 6u) << "another host's manifest is none of the doctor's business";
  // One executable, checked once; the Flatpak wrapper's manifest does not add it again.
  EXPECT_EQ(survey.executables, std::vector<std::string>{executable});
  EXPECT_TRUE(survey.flatpak_registered);
}

TEST(DoctorManifest, NoUsableManifestAnywhereIsAProblemWithTheInstallStep) {
  TempDir dir;
  dir.write("home/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json", "{}");
  const ManifestSurvey survey = survey_manifests(
      manifest_places(dir.path() / "home", dir.path() / "home/.config", dir.path() / "root", {}), kHost, kExtension);
  ASSERT_EQ(survey.checks.size(), 2u);
  EXPECT_EQ(survey.checks[0].status, CheckStatus::Problem);
  EXPECT_EQ(survey.checks[1].subject, "manifests");
  EXPECT_EQ(survey.checks[1].status, CheckStatus::Problem);
  EXPECT_NE(survey.checks[1].next_step.find("install-host"), std::string::npos);
  EXPECT_TRUE(survey.executables.empty());
}

TEST(DoctorManifest, AGivenFolderIsLookedInto) {
  TempDir dir;
  const fs::path tor = dir.path() / "tor/Browser/TorBrowser/Data/Browser/.mozilla/native-messaging-hosts";
  dir.write(
      fs::relative(tor, dir.path()) / "app.quorvin.ble_bridge.json",
      R"({"name": "app.quorvin.ble_bridge", "path": "/bin/sh", "type": "stdio", "allowed_extensions": ["quorvin-extension@quorvin.app"]})");
  const ManifestSurvey survey = survey_manifests(
      manifest_places(dir.path() / "home", dir.path() / "home/.config", dir.path() / "root", {tor}), kHost, kExtension);
  ASSERT_EQ(survey.checks.size(), 1u);
  EXPECT_EQ(survey.checks[0].status, CheckStatus::Ok);
}

constexpr const char* kOrigin = "chrome-extension://gkafgpcgccicfmoenkjphbjpedpboodk/";

TEST(DoctorChromiumManifest, EachFaultAChromiumBrowserOrTheBuildsOriginsFindIsNamed) {
  const std::string head = R"({"name": "app.quorvin.ble_bridge", "description": "d", "path": "/usr/bin/b", )"
                           R"("type": "stdio", )";
  const std::vector<std::string> origins = {kOrigin};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> origins;
    std::vector<std::string> faults;  // each expected fault contains this text, in order
  };
  const std::vector<Case> cases = {
      {"valid", head + R"("allowed_origins": ["chrome-extension://other/", ")" + kOrigin + R"("]})", origins, {}},
      {"the build's origin missing",
       head + R"("allowed_origins": ["chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"]})",
       origins,
       {std::string("does not list ") + kOrigin}},
      {"two origins, one missing",
       head + R"("allowed_origins": [")" + kOrigin + R"("]})",
       {kOrigin, "chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"},
       {"does not list chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"}},
      {"a Firefox manifest",
       head + R"("allowed_extensions": ["quorvin-extension@quorvin.app"]})",
       origins,
       {"no \"allowed_origins\" list"}},
      {"an origin Chromium cannot read",
       head + R"("allowed_origins": ["gkafgpcgccicfmoenkjphbjpedpboodk", ")" + kOrigin + R"("]})",
       origins,
       {"\"gkafgpcgccicfmoenkjphbjpedpboodk\", which is no chrome-extension://<id>/ origin"}},
      {"a wildcard",
       head + R"("allowed_origins": ["chrome-extension://*/", ")" + kOrigin + R"("]})",
       origins,
       {"Chromium refuses the whole manifest"}},
      {"not a string", head + R"("allowed_origins": [7, ")" + kOrigin + R"("]})", origins, {"holds 7,"}},
      {"no description",
       R"({"name": "app.quorvin.ble_bridge", "path": "/b", "type": "stdio", "allowed_origins": [")" +
           std::string(kOrigin) + R"("]})",
       origins,
       {"no \"description\""}},
      {"everything wrong",
       R"({"name": "x", "description": "", "path": "b"})",
       origins,
       {"not the file's name", "is not absolute", "\"type\"", "no \"description\"", "no \"allowed_origins\""}},
      {"not JSON", "{", origins, {"not JSON"}},
  };
  for (const Case& c : cases) {
    const ManifestVerdict verdict = judge_chromium_manifest(c.text, kHost, c.origins);
    ASSERT_EQ(verdict.faults.size(), c.faults.size()) << c.name << ": " << ::testing::PrintToString(verdict.faults);
    for (std::size_t i = 0; i < c.faults.size(); ++i) {
      EXPECT_NE(verdict.faults[i].find(c.faults[i]), std::string::npos) << c.name << ": " << verdict.faults[i];
    }
  }
}

TEST(DoctorChromiumManifest, OriginsComeFromTheBuildsCommaSeparatedText) {
  EXPECT_EQ(split_origins(""), std::vector<std::string>{});
  EXPECT_EQ(split_origins(kOrigin), std::vector<std::string>{kOrigin});
  EXPECT_EQ(split_origins(std::string(kOrigin) + ",chrome-extension://b/"),
            (std::vector<std::string>{kOrigin, "chrome-extension://b/"}));
}

TEST(DoctorChromiumManifest, SurveyJudgesChromiumFoldersByTheBuildsOrigins) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  const fs::path root = dir.path() / "root";
  const std::string good =
      std::string(R"({"name": "app.quorvin.ble_bridge", "description": "d", "path": "/bin/sh", )") +
      R"("type": "stdio", "allowed_origins": [")" + kOrigin + R"("]})";
  dir.write("config/google-chrome/NativeMessagingHosts/app.quorvin.ble_bridge.json", good);
  dir.write("root/etc/opt/edge/native-messaging-hosts/app.quorvin.ble_bridge.json", good);
  // Below home/.config, which is not where Chromium looks when the configuration folder is elsewhere.
  dir.write("home/.config/chromium/NativeMessagingHosts/app.quorvin.ble_bridge.json", good);
  dir.write("home/.var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/app.quorvin.ble_bridge.json",
            good);
  const auto statuses = [&](const std::vector<std::string>& origins) {
    const ManifestSurvey survey = survey_manifests(manifest_places(home, config, root, {}), kHost, kExtension, origins);
    std::map<std::string, CheckStatus> seen;
    for (const Check& check : survey.checks) seen[check.subject] = check.status;
    return seen;
  };
  const std::string chrome =
      "manifest " + (config / "google-chrome/NativeMessagingHosts/app.quorvin.ble_bridge.json").string();
  const std::string edge =
      "manifest " + (root / "etc/opt/edge/native-messaging-hosts/app.quorvin.ble_bridge.json").string();
  const std::string flatpak =
      "manifest " +
      (home / ".var/app/org.chromium.Chromium/config/chromium/NativeMessagingHosts/app.quorvin.ble_bridge.json")
          .string();

  const auto allowing = statuses({kOrigin});
  EXPECT_EQ(allowing.at(chrome), CheckStatus::Ok);
  EXPECT_EQ(allowing.at(edge), CheckStatus::Ok);
  EXPECT_EQ(allowing.at(flatpak), CheckStatus::Warning);
  EXPECT_EQ(allowing.count("manifests"), 0u);
  EXPECT_EQ(allowing.size(), 3u)
      << "a folder below home/.config is not read when the configuration folder is elsewhere";

  // A bridge that allows no Chromium extension: a manifest for one leads only to the refusal.
  const auto refusing = statuses({});
  EXPECT_EQ(refusing.at(chrome), CheckStatus::Warning);
  EXPECT_EQ(refusing.at(edge), CheckStatus::Warning);
  EXPECT_EQ(refusing.at("manifests"), CheckStatus::Problem);

  const auto other = statuses({"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/"});
  EXPECT_EQ(other.at(chrome), CheckStatus::Problem);
}

TEST(DoctorSandboxedBrowsers, EachSnapOrFlatpakChromiumFoundIsAWarningWithItsFolder) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path root = dir.path() / "root";
  fs::create_directories(home);
  fs::create_directories(root);
  EXPECT_TRUE(check_sandboxed_browsers(home, root).empty());
  fs::create_directories(root / "snap/chromium");
  fs::create_directories(home / ".local/share/flatpak/app/com.brave.Browser");
  dir.write("root/snap/brave", "a file, not an install");
  const Checks checks = check_sandboxed_browsers(home, root);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].subject, "snap Chromium (" + (root / "snap/chromium").string() + ")");
  EXPECT_EQ(checks[1].subject,
            "Flatpak Brave (" + (home / ".local/share/flatpak/app/com.brave.Browser").string() + ")");
  for (const Check& check : checks) {
    EXPECT_EQ(check.status, CheckStatus::Warning);
    EXPECT_NE(check.detail.find("portal"), std::string::npos) << check.detail;
    EXPECT_FALSE(check.next_step.empty());
  }
}

TEST(DoctorRfkill, BlocksOfBluetoothRadiosAreProblemsAndOtherRadiosAreIgnored) {
  struct Radio {
    const char* entry;
    const char* type;
    const char* soft;
    const char* hard;
  };
  struct Case {
    const char* name;
    std::vector<Radio> radios;
    std::vector<CheckStatus> statuses;
    std::string next_step_of_first;
  };
  const std::vector<Case> cases = {
      {"unblocked", {{"rfkill0", "bluetooth", "0", "0"}}, {CheckStatus::Ok}, ""},
      {"soft-blocked", {{"rfkill0", "bluetooth", "1", "0"}}, {CheckStatus::Problem}, "rfkill unblock bluetooth"},
      {"hard-blocked", {{"rfkill0", "bluetooth", "1", "1"}}, {CheckStatus::Problem}, "switch"},
      {"only wifi", {{"rfkill0", "wlan", "1", "1"}}, {CheckStatus::Note}, ""},
      {"two radios",
       {{"rfkill1", "bluetooth", "0", "0"}, {"rfkill0", "bluetooth", "1", "0"}},
       {CheckStatus::Problem, CheckStatus::Ok},
       "rfkill unblock bluetooth"},
      {"none", {}, {CheckStatus::Note}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "rfkill");
    for (const Radio& radio : c.radios) {
      const fs::path entry = fs::path("rfkill") / radio.entry;
      dir.write(entry / "type", std::string(radio.type) + "\n");
      dir.write(entry / "name", "hci0\n");
      dir.write(entry / "soft", std::string(radio.soft) + "\n");
      dir.write(entry / "hard", std::string(radio.hard) + "\n");
    }
    const Checks checks = check_rfkill(dir.path() / "rfkill");
    std::vector<CheckStatus> statuses;
    for (const Check& check : checks) statuses.push_back(check.status);
    EXPECT_EQ(statuses, c.statuses) << c.name;
    ASSERT_FALSE(checks.empty());
    EXPECT_NE(checks[0].next_step.find(c.next_step_of_first), std::string::npos) << c.name;
  }
}

TEST(DoctorConfinement, EachSandboxAndRootAreNamed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool flatpak_info;
    unsigned uid;
    std::string sandbox_detail;
    CheckStatus user_status;
  };
  const std::vector<Case> cases = {
      {"plain user", {}, false, 1000, "none", CheckStatus::Ok},
      {"snap", {{"SNAP_NAME", "firefox"}}, false, 1000, "snap firefox", CheckStatus::Ok},
      {"flatpak", {}, true, 1000, "Flatpak", CheckStatus::Ok},
      {"firejail", {{"container", "firejail"}}, false, 1000, "firejail", CheckStatus::Ok},
      {"other container", {{"container", "docker"}}, false, 1000, "none", CheckStatus::Ok},
      {"root", {}, false, 0, "none", CheckStatus::Warning},
  };
  for (const Case& c : cases) {
    const ProcessView view{[&c](const char* name) -> const char* {
                             const auto found = c.env.find(name);
                             return found == c.env.end() ? nullptr : found->second.c_str();
                           },
                           [&c](const fs::path& path) { return c.flatpak_info && path == "/.flatpak-info"; }, c.uid};
    const Checks checks = check_confinement(view);
    ASSERT_EQ(checks.size(), 2u) << c.name;
    EXPECT_NE(checks[0].detail.find(c.sandbox_detail), std::string::npos) << c.name << ": " << checks[0].detail;
    EXPECT_EQ(checks[0].status == CheckStatus::Ok, c.sandbox_detail == "none") << c.name;
    EXPECT_EQ(checks[1].status, c.user_status) << c.name;
  }
}

TEST(DoctorBluez, EachStepOfTheWayToAnAdapterIsJudged) {
  using bluez::BluezProbe;
  BluezProbe working;
  working.bus_address = "unix:path=/run/dbus/system_bus_socket";
  working.bluez_on_bus = true;
  working.adapters = {{"/org/bluez/hci0", true}};
  working.central_finds_adapter = true;

  BluezProbe no_bus = working;
  no_bus.bus_failure = "Failed to open bus (No such file or directory)";
  BluezProbe no_bluez = working;
  no_bluez.bluez_on_bus = false;
  BluezProbe denied = working;
  denied.objects_error_name = "org.freedesktop.DBus.Error.AccessDenied";
  denied.objects_error_message = "Rejected send message";
  BluezProbe broken = working;
  broken.objects_error_name = "org.freedesktop.DBus.Error.NoReply";
  BluezProbe no_adapter = working;
  no_adapter.adapters.clear();
  no_adapter.central_finds_adapter = false;
  BluezProbe off = working;
  off.adapters = {{"/org/bluez/hci0", false}};
  off.central_finds_adapter = false;

  struct Case {
    const char* name;
    BluezProbe probe;
    std::string problem_subject;  // empty: no problem
  };
  const std::vector<Case> cases = {
      {"working", working, ""},
      {"no bus", no_bus, "system bus"},
      {"no org.bluez", no_bluez, "org.bluez"},
      {"access denied", denied, "access to org.bluez"},
      {"BlueZ fails", broken, "access to org.bluez"},
      {"no adapter", no_adapter, "adapters"},
      {"adapter off", off, "Bluetooth for the bridge"},
  };
  for (const Case& c : cases) {
    const Checks checks = judge_bluez(c.probe);
    std::vector<std::string> problems;
    for (const Check& check : checks) {
      if (check.status == CheckStatus::Problem) {
        problems.push_back(check.subject);
        EXPECT_FALSE(check.next_step.empty()) << c.name;
      }
    }
    EXPECT_EQ(problems,
              c.problem_subject.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.problem_subject})
        << c.name;
    EXPECT_EQ(exit_status(checks), c.problem_subject.empty() ? 0 : 1) << c.name;
  }
  const Checks denied_checks = judge_bluez(denied);
  EXPECT_NE(denied_checks.back().next_step.find("bus policy"), std::string::npos);
}

TEST(DoctorReport, OnlyProblemsFailAndTheJsonStaysValid) {
  const Checks fine = {
      {"a", CheckStatus::Ok, "x", ""}, {"b", CheckStatus::Note, "y", ""}, {"c", CheckStatus::Warning, "z", "do w"}};
  EXPECT_EQ(exit_status(fine), 0);
  Checks failing = fine;
  failing.push_back({"path \"q\"\n\xff", CheckStatus::Problem, "tab\there", "fix"});
  EXPECT_EQ(exit_status(failing), 1);

  const std::string json = render_json(failing);
  ASSERT_TRUE(nlohmann::json::accept(json)) << json;
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed.at("ok"), false);
  const auto& checks = parsed.at("checks");
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[3].at("status"), "problem");
  EXPECT_EQ(checks[3].at("subject"), "path \"q\"\n\xef\xbf\xbd") << "a byte that is not UTF-8 becomes U+FFFD";
  EXPECT_EQ(checks[3].at("detail"), "tab\there");
  EXPECT_EQ(checks[2].at("next"), "do w");
  EXPECT_EQ(nlohmann::json::parse(render_json(fine)).at("ok"), true);
  // One line, members in the order a person reads them.
  EXPECT_TRUE(json.starts_with(R"({"ok":false,"checks":[{"subject":"a","status":"ok","detail":"x","next":""},)"))
      << json;
  EXPECT_EQ(json.find('\n'), json.size() - 1);

  const std::string text = render_text(failing);
  EXPECT_NE(text.find("warning c: z\n        next: do w\n"), std::string::npos) << text;
  EXPECT_NE(text.find("a browser launch would fail"), std::string::npos);
}

}  // namespace
}  // namespace quorvin::doctor
