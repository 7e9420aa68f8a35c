#include "main/mock_failure_setting.h"

#include <gtest/gtest.h>

namespace quorvin {
namespace {

const std::string kC2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

const MockFailures::Failure& failure_of(const MockFailures& failures, std::string_view op) {
  if (op == "scan") return failures.scan;
  if (op == "connect") return failures.connect;
  if (op == "subscribe") return failures.subscribe;
  if (op == "read") return failures.read;
  return failures.write;
}

// Every code the real backend can answer, for each operation it can answer it for, with the
// text it gives there.
TEST(MockFailureSetting, GivesEachOperationTheRealBackendsCodeAndText) {
  struct Case {
    std::string setting;
    ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {"connect=no-device", ErrorCode::NoDevice, "Device not found"},
      {"subscribe=not-connected", ErrorCode::NotConnected, "Not connected"},
      {"read=not-connected", ErrorCode::NotConnected, "Not connected"},
      {"write=not-connected", ErrorCode::NotConnected, "Not connected"},
      {"subscribe=char-not-found", ErrorCode::CharNotFound, "characteristic " + kC2 + " not found"},
      {"read=char-not-found", ErrorCode::CharNotFound, "characteristic " + kC2 + " not found"},
      {"write=char-not-found", ErrorCode::CharNotFound, "characteristic " + kC2 + " not found"},
      {"connect=no-quorvin-service", ErrorCode::NoQuorvinService, "peripheral does not publish the Quorvin service"},
      {"scan=ble-permission", ErrorCode::BlePermission, "Permission denied"},
      {"connect=ble-permission", ErrorCode::BlePermission, "Permission denied"},
      {"subscribe=ble-permission", ErrorCode::BlePermission, "Permission denied"},
      {"read=ble-permission", ErrorCode::BlePermission, "Permission denied"},
      {"write=ble-permission", ErrorCode::BlePermission, "Permission denied"},
      {"scan=ble-powered-off", ErrorCode::BlePoweredOff, "no Bluetooth adapter"},
      {"subscribe=not-supported", ErrorCode::NotSupported,
       "The operation is not supported: Operation is not supported"},
      {"read=not-supported", ErrorCode::NotSupported, "The operation is not supported: Read not permitted"},
      {"write=not-supported", ErrorCode::NotSupported, "The operation is not supported: Write not permitted"},
      {"scan=timed-out", ErrorCode::TimedOut, "Timed out after 25s"},
      {"connect=timed-out", ErrorCode::TimedOut, "Timed out after 30s"},
      {"subscribe=timed-out", ErrorCode::TimedOut, "Timed out after 65s"},
      {"read=timed-out", ErrorCode::TimedOut, "Timed out after 65s"},
      {"write=timed-out", ErrorCode::TimedOut, "Timed out after 65s"},
      {"scan=internal", ErrorCode::Internal, "Runtime Error: Resource Not Ready"},
      {"connect=internal", ErrorCode::Internal, "Runtime Error: le-connection-abort-by-local"},
      {"subscribe=internal", ErrorCode::Internal, "Runtime Error: Not paired"},
      {"read=internal", ErrorCode::Internal, "Runtime Error: Not paired"},
      {"write=internal", ErrorCode::Internal, "Runtime Error: Not paired"},
  };
  for (const Case& c : cases) {
    const auto failures = parse_mock_failures(c.setting);
    ASSERT_TRUE(failures.has_value()) << c.setting << ": " << failures.error();
    const std::string_view op = std::string_view(c.setting).substr(0, c.setting.find('='));
    for (std::string_view other : {"scan", "connect", "subscribe", "read", "write"}) {
      EXPECT_EQ(static_cast<bool>(failure_of(*failures, other)), other == op) << c.setting << " sets " << other;
    }
    const bool takes_uuid = op == "subscribe" || op == "read" || op == "write";
    EXPECT_EQ(failure_of(*failures, op)(takes_uuid ? kC2 : ""), (OpError{c.code, c.text})) << c.setting;
    // Only a scan that finds no adapter goes with a status that says so, as in the real mode.
    EXPECT_EQ(failures->powered, c.code != ErrorCode::BlePoweredOff) << c.setting;
  }
}

TEST(MockFailureSetting, TakesSeveralOperationsAndNothing) {
  const auto several = parse_mock_failures("scan=ble-powered-off,read=timed-out,connect=no-quorvin-service");
  ASSERT_TRUE(several.has_value()) << several.error();
  EXPECT_EQ(several->scan(""), (OpError{ErrorCode::BlePoweredOff, "no Bluetooth adapter"}));
  EXPECT_EQ(several->read(kC2), (OpError{ErrorCode::TimedOut, "Timed out after 65s"}));
  EXPECT_EQ(several->connect("").code, ErrorCode::NoQuorvinService);
  EXPECT_FALSE(several->subscribe || several->write);

  const auto nothing = parse_mock_failures("");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->scan || nothing->connect || nothing->subscribe || nothing->read || nothing->write);
  EXPECT_TRUE(nothing->powered);
}

TEST(MockFailureSetting, RefusesASettingItCannotFollowAndSaysWhy) {
  struct Case {
    std::string setting;
    std::string error;
  };
  const Case cases[] = {
      {"read", "'read' is not operation=code"},
      {"read=timed-out,", "'' is not operation=code"},
      {"Read=timed-out", "unknown operation 'Read' (scan, connect, subscribe, read and write can fail)"},
      {"status=internal", "unknown operation 'status' (scan, connect, subscribe, read and write can fail)"},
      {"disconnect=internal", "unknown operation 'disconnect' (scan, connect, subscribe, read and write can fail)"},
      {"read=timeout", "unknown code 'timeout'"},
      {"read=timed-out ", "unknown code 'timed-out '"},
      {"read=bad-json", "unknown code 'bad-json'"},
      {"scan=caller-not-allowed", "unknown code 'caller-not-allowed'"},
      {"read=ble-powered-off", "the real mode never answers read with ble-powered-off"},
      {"scan=char-not-found", "the real mode never answers scan with char-not-found"},
      {"scan=no-device", "the real mode never answers scan with no-device"},
      {"write=no-quorvin-service", "the real mode never answers write with no-quorvin-service"},
      {"connect=not-supported", "the real mode never answers connect with not-supported"},
      {"read=timed-out,read=internal", "read is named twice"},
  };
  for (const Case& c : cases) {
    const auto failures = parse_mock_failures(c.setting);
    ASSERT_FALSE(failures.has_value()) << c.setting;
    EXPECT_EQ(failures.error(), c.error) << c.setting;
  }
}

}  // namespace
}  // namespace quorvin
