// Drives the built executable over pipes: what a browser, a script or a person sees.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/bridge_runner.h"
#include "support/memory_streams.h"

namespace quorvin {
namespace {

using testing_support::BridgeResult;
using testing_support::BridgeRun;
using testing_support::framed;
using testing_support::frames_of;
using testing_support::run_bridge;

constexpr std::uint32_t kMaxFrame = 1048576;
const std::string kMockBanner = "[quorvin-ble-bridge] serving the mock backend (--mock / QUORVIN_BLE_MOCK=1).\n";
const std::string kStatusAnswer = R"(,"ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})";
const std::string kUnpoweredStatusAnswer = R"(,"ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":false})";
const std::string kNoAdapterBanner =
    "[quorvin-ble-bridge] no Bluetooth adapter found (Bluetooth missing or switched off); serving without "
    "Bluetooth.\n";
// Points the Bluetooth backend at a system bus that does not exist.
const std::string kNoSystemBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/quorvin-test-bus";

std::string status_request(const std::string& id) { return R"({"id":")" + id + R"(","type":"status"})"; }

BridgeResult serve_mock(std::string input, std::vector<std::string> extra_arguments = {}) {
  BridgeRun run;
  run.arguments = {"--mock"};
  run.arguments.insert(run.arguments.end(), extra_arguments.begin(), extra_arguments.end());
  run.input = std::move(input);
  return run_bridge(run);
}

void expect_clean_exit(const BridgeResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_status, 0);
}

TEST(BridgeProcess, PrintsItsVersionWhateverElseIsAsked) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"},
                                                    {"-V"},
                                                    {"--self-test", "--version"},
                                                    {"--mock", "-V"},
                                                    {"/some/manifest.json", FIREFOX_EXTENSION_ID, "--version"}}) {
    BridgeRun run;
    run.arguments = arguments;
    run.input = framed(status_request("ignored"));
    const BridgeResult r = run_bridge(run);
    expect_clean_exit(r);
    EXPECT_EQ(r.output, "quorvin-ble-bridge 0.4.0\n");
    EXPECT_EQ(r.error, "");
  }
}

TEST(BridgeProcess, RefusesCallersItMustRefuseWithOneFrameAndStatusOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string refusal;
  };
  const Case cases[] = {
      {{"chrome-extension://abcdefghijklmnop/"}, "Chromium caller chrome-extension://abcdefghijklmnop/ is not allowed"},
      {{"/home/u/.mozilla/native-messaging-hosts/quorvin.json"}, "browser launch without an extension id"},
      {{"/m.json", "someone-else@example.org", "--version"}, "extension someone-else@example.org is not allowed"},
      {{"/m.json", std::string(FIREFOX_EXTENSION_ID) + " "},
       "extension " + std::string(FIREFOX_EXTENSION_ID) + "  is not allowed"},
      {{"/m.json", "bad\xFFid"}, "extension bad\xEF\xBF\xBDid is not allowed"},
  };
  for (const Case& c : cases) {
    BridgeRun run;
    run.arguments = c.arguments;
    run.input = framed(status_request("x"));
    const BridgeResult r = run_bridge(run);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(frames_of(r.output), std::vector<std::string>{R"({"id":"","ok":false,"error":")" + c.refusal +
                                                            R"(","code":"caller-not-allowed"})"});
  }
}

TEST(BridgeProcess, AcceptsItsOwnFirefoxExtensionEvenFromAPathThatIsNotUtf8) {
  BridgeRun run;
  run.arguments = {"/home/\xE9t\xE9/quorvin.json", FIREFOX_EXTENSION_ID, "--mock"};
  run.input = framed(status_request("ff"));
  const BridgeResult r = run_bridge(run);
  expect_clean_exit(r);
  EXPECT_EQ(frames_of(r.output), std::vector<std::string>{R"({"id":"ff")" + kStatusAnswer});
  EXPECT_EQ(r.error, kMockBanner);
}

TEST(BridgeProcess, SelectsTheMockFromTheEnvironmentOnlyForExactlyOne) {
  BridgeRun run;
  run.environment_extra = {"QUORVIN_BLE_MOCK=1"};
  run.input = framed(status_request("env"));
  const BridgeResult mock = run_bridge(run);
  expect_clean_exit(mock);
  EXPECT_EQ(mock.error, kMockBanner);
  EXPECT_EQ(frames_of(mock.output), std::vector<std::string>{R"({"id":"env")" + kStatusAnswer});

  // Anything else serves the Bluetooth backend; with no system bus to reach it finds no adapter.
  for (const std::string value : {"true", "0", "1 ", ""}) {
    run.environment_extra = {"QUORVIN_BLE_MOCK=" + value, kNoSystemBus};
    const BridgeResult real = run_bridge(run);
    expect_clean_exit(real);
    EXPECT_EQ(real.error, kNoAdapterBanner) << value;
    EXPECT_EQ(frames_of(real.output), std::vector<std::string>{R"({"id":"env")" + kUnpoweredStatusAnswer});
  }
}

TEST(BridgeProcess, ServesWithoutBluetoothWhenThereIsNoAdapter) {
  BridgeRun run;
  run.environment_extra = {kNoSystemBus};
  run.input =
      framed(status_request("1")) + framed(R"({"id":"2","type":"scan"})") +
      framed(R"({"id":"3","type":"connect","deviceId":"AA:BB:CC:DD:EE:FF"})") +
      framed(R"({"id":"4","type":"subscribe","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})") +
      framed(R"({"id":"5","type":"read","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})") +
      framed(
          R"({"id":"6","type":"write","deviceId":"d","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c1","valueB64":"aGk="})") +
      framed(R"({"id":"7","type":"disconnect","deviceId":"d"})");
  const BridgeResult r = run_bridge(run);
  expect_clean_exit(r);
  EXPECT_EQ(r.error, kNoAdapterBanner);
  EXPECT_EQ(frames_of(r.output),
            (std::vector<std::string>{
                R"({"id":"1")" + kUnpoweredStatusAnswer,
                R"({"id":"2","ok":false,"error":"no Bluetooth adapter","code":"ble-powered-off"})",
                R"({"id":"3","ok":false,"error":"unknown device; scan first","code":"no-device"})",
                R"({"id":"4","ok":false,"error":"connect to a device first","code":"not-connected"})",
                R"({"id":"5","ok":false,"error":"connect to a device first","code":"not-connected"})",
                R"({"id":"6","ok":false,"error":"connect to a device first","code":"not-connected"})",
                R"({"id":"7","ok":true})",
            }));
}

TEST(BridgeProcess, WithoutItsBluetoothCompanionSaysSoAndServesWithoutBluetooth) {
  if (std::string(QUORVIN_BLUEZ_COMPANION).empty()) GTEST_SKIP() << "built without a Bluetooth companion";
  // The bridge alone in a directory of its own: the companion it looks for beside it is missing.
  char dir_template[] = "/tmp/quorvin-alone-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  ASSERT_NE(dir, nullptr);
  const std::string alone = std::string(dir) + "/quorvin-ble-bridge";
  std::filesystem::copy_file(QUORVIN_BRIDGE_EXE, alone);
  std::filesystem::permissions(alone, std::filesystem::perms::owner_all);

  BridgeRun run;
  run.executable = alone;
  run.environment_extra = {kNoSystemBus};
  run.input = framed(status_request("1")) + framed(R"({"id":"2","type":"scan"})");
  const BridgeResult r = run_bridge(run);
  std::filesystem::remove_all(dir);

  expect_clean_exit(r);
  // Neither where an install puts it nor beside the bridge: the install's place is named.
  const std::string installed_place =
      (std::filesystem::path(dir) / QUORVIN_COMPANION_DIR / QUORVIN_BLUEZ_COMPANION).lexically_normal().string();
  EXPECT_EQ(r.error, "[quorvin-ble-bridge] cannot start the Bluetooth companion " + installed_place +
                         ": No such file or directory (os error 2)\n" + kNoAdapterBanner);
  EXPECT_EQ(frames_of(r.output), (std::vector<std::string>{
                                     R"({"id":"1")" + kUnpoweredStatusAnswer,
                                     R"({"id":"2","ok":false,"error":"no Bluetooth adapter","code":"ble-powered-off"})",
                                 }));
}

TEST(BridgeProcess, RunsTheSelfTestWithItsExactOutput) {
  const std::string expected_output =
      R"({"id":"t1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})"
      "\n"
      R"j({"id":"t2","ok":true,"devices":[{"deviceId":"mock-phone-0001","name":"Quorvin (mock)","rssi":-42}]})j"
      "\n"
      R"({"id":"t3","ok":true,"chars":["ae55be01-c0de-e5c1-b1e1-000000000002","ae55be01-c0de-e5c1-b1e1-000000000003",)"
      R"("ae55be01-c0de-e5c1-b1e1-000000000010","ae55be01-c0de-e5c1-b1e1-000000000011","ae55be01-c0de-e5c1-b1e1-000000000020",)"
      R"("ae55be01-c0de-e5c1-b1e1-0000000000a1","ae55be01-c0de-e5c1-b1e1-0000000000a2","ae55be01-c0de-e5c1-b1e1-0000000000b1",)"
      R"("ae55be01-c0de-e5c1-b1e1-0000000000b2","ae55be01-c0de-e5c1-b1e1-0000000000c1","ae55be01-c0de-e5c1-b1e1-0000000000c2",)"
      R"("ae55be01-c0de-e5c1-b1e1-0000000000d1"]})"
      "\n"
      R"({"id":"t4","ok":true})"
      "\n"
      R"({"id":"t5","ok":true})"
      "\n"
      R"({"id":"t6","ok":true,"valueB64":"TU9DSy1SRVNQOmhlbGxv","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})"
      "\n"
      R"({"type":"notify","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2","value":"MOCK-RESP:hello"})"
      "\n";
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--self-test"}, {"--self-test", "--mock"}}) {
    BridgeRun run;
    run.arguments = arguments;
    run.environment_extra = {"QUORVIN_BLE_MOCK=1"};
    const BridgeResult r = run_bridge(run);
    expect_clean_exit(r);
    EXPECT_EQ(r.output, expected_output);
    EXPECT_EQ(r.error,
              "[quorvin-ble-bridge] self-test OK (mock: scan\xE2\x86\x92"
              "connect\xE2\x86\x92subscribe\xE2\x86\x92write\xE2\x86\x92read, "
              "6/6 ops + notify-push 1/1)\n");
  }
}

TEST(BridgeProcess, AnswersInOrderWithPushesBeforeTheAnswerThatCausedThem) {
  const std::string c1 = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
  const std::string c2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2";
  const BridgeResult r = serve_mock(
      framed(status_request("1")) + framed(R"({"id":"2","type":"connect","deviceId":"phone"})") +
      framed(R"({"id":"3","type":"subscribe","deviceId":"phone","uuid":")" + c2 + "\"}") + framed("") +
      framed(R"({"id":"4","type":"write","deviceId":"phone","uuid":")" + c1 + R"(","valueB64":"aGVsbG8="})") +
      framed(status_request("5")));
  expect_clean_exit(r);
  const std::vector<std::string> frames = frames_of(r.output);
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0], R"({"id":"1")" + kStatusAnswer);
  EXPECT_TRUE(frames[1].starts_with(R"({"id":"2","ok":true,"chars":[)"));
  EXPECT_EQ(frames[2], R"({"id":"3","ok":true})");
  EXPECT_EQ(
      frames[3],
      R"({"id":"","ok":false,"error":"invalid request JSON: EOF while parsing a value at line 1 column 0","code":"bad-json"})");
  EXPECT_EQ(frames[4],
            R"({"id":"","ok":true,"type":"notify","deviceId":"phone","valueB64":"TU9DSy1SRVNQOmhlbGxv","uuid":")" + c2 +
                "\"}");
  EXPECT_EQ(frames[5], R"({"id":"4","ok":true})");
  EXPECT_EQ(frames[6], R"({"id":"5")" + kStatusAnswer);
  EXPECT_EQ(r.error, kMockBanner);
}

TEST(BridgeProcess, TakesAndGivesFramesOfExactlyTheLimit) {
  // A status request padded with an unknown member to exactly 1 MiB, and one whose answer is
  // exactly 1 MiB.
  std::string padded = R"({"id":"big","type":"status","pad":")";
  padded += std::string(kMaxFrame - padded.size() - 2, 'p') + "\"}";
  ASSERT_EQ(padded.size(), kMaxFrame);
  const std::string id(kMaxFrame - kStatusAnswer.size() - 8, 'i');
  const BridgeResult r = serve_mock(framed(padded) + framed(status_request(id)) + framed(status_request("last")));
  expect_clean_exit(r);
  const std::vector<std::string> frames = frames_of(r.output);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"id":"big")" + kStatusAnswer);
  EXPECT_EQ(frames[1].size(), kMaxFrame);
  EXPECT_EQ(frames[2], R"({"id":"last")" + kStatusAnswer);
}

TEST(BridgeProcess, EndsServingCleanlyOrWithTheReadErrorLine) {
  struct Case {
    std::string tail;
    std::string error;
  };
  const std::uint32_t over = kMaxFrame + 1;
  const Case cases[] = {
      {"", ""},
      {std::string("\x07\x00", 2), ""},
      {std::string(reinterpret_cast<const char*>(&over), 4) + framed(status_request("never")),
       "[quorvin-ble-bridge] read error: native-messaging frame too large: 1048577 bytes\n"},
      {framed(status_request("cut")).substr(0, 12), "[quorvin-ble-bridge] read error: failed to fill whole buffer\n"},
  };
  for (const Case& c : cases) {
    const BridgeResult r = serve_mock(framed(status_request("a")) + framed(status_request("b")) + c.tail);
    expect_clean_exit(r);
    EXPECT_EQ(frames_of(r.output),
              (std::vector<std::string>{R"({"id":"a")" + kStatusAnswer, R"({"id":"b")" + kStatusAnswer}));
    EXPECT_EQ(r.error, kMockBanner + c.error);
  }
}

TEST(BridgeProcess, AnOversizedAnswerStopsOutputAndTheLoopEndsAtTheNextRequest) {
  const BridgeResult r =
      serve_mock(framed(status_request("before")) + framed(status_request(std::string(kMaxFrame - 30, 'i'))) +
                 framed(status_request("after")) + framed(status_request("later")));
  expect_clean_exit(r);
  EXPECT_EQ(frames_of(r.output), std::vector<std::string>{R"({"id":"before")" + kStatusAnswer});
  EXPECT_EQ(r.error,
            kMockBanner + "[quorvin-ble-bridge] output stopped: native-messaging response too large: 1048617 bytes\n");
}

TEST(BridgeProcess, SurvivesABrowserThatClosedItsEndOfStandardOutput) {
  std::string input;
  for (int i = 0; i < 200; ++i) input += framed(status_request(std::to_string(i)));
  BridgeRun run;
  run.arguments = {"--mock"};
  run.input = input;
  run.close_output_first = true;
  const BridgeResult r = run_bridge(run);
  expect_clean_exit(r);  // no death by SIGPIPE
  EXPECT_EQ(r.error, kMockBanner);
}

TEST(BridgeProcess, CarriesItsPropertyListInASectionOfItsOwn) {
  const std::string dumped = ::testing::TempDir() + "info_plist.xml";
  const std::string command = "objcopy --dump-section __info_plist=" + dumped + " " + QUORVIN_BRIDGE_EXE + " /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(dumped, std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  std::remove(dumped.c_str());
  EXPECT_EQ(
      contents.str(),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>CFBundleIdentifier</key>\n"
      "\t<string>" QUORVIN_BUNDLE_ID
      "</string>\n"
      "\t<key>CFBundleName</key>\n"
      "\t<string>quorvin-ble-bridge</string>\n"
      "\t<key>CFBundleShortVersionString</key>\n"
      "\t<string>0.4.0</string>\n"
      "\t<key>NSBluetoothAlwaysUsageDescription</key>\n"
      "\t<string>Quorvin connects to your phone over Bluetooth to sign you in to websites in this browser. It reads "
      "nothing else.</string>\n"
      "</dict>\n"
      "</plist>\n");
}

}  // namespace
}  // namespace quorvin
