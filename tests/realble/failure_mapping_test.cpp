#include "realble/failure_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/allowlist.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

BleFailure failure_of(BleFailureKind kind, std::string detail = {}, std::chrono::nanoseconds timeout = {}) {
  return BleFailure{kind, std::move(detail), timeout};
}

TEST(FailureMapping, SaysWhatDidNotCompleteInTimeAfterTheDuration) {
  const OpError mapped =
      map_ble_failure(failure_of(BleFailureKind::TimedOut, "pairing with the phone did not complete", 32s));
  EXPECT_EQ(mapped.code, ErrorCode::TimedOut);
  EXPECT_EQ(mapped.text, "Timed out after 32s: pairing with the phone did not complete");
}

TEST(FailureMapping, GivesEveryKindItsCodeAndText) {
  struct Case {
    BleFailure failure;
    ErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {failure_of(BleFailureKind::PermissionRefused, "ignored"), ErrorCode::BlePermission, "Permission denied"},
      {failure_of(BleFailureKind::DeviceUnknown, ""), ErrorCode::NoDevice, "Device not found"},
      {failure_of(BleFailureKind::PeripheralNotConnected, ""), ErrorCode::NotConnected, "Not connected"},
      {failure_of(BleFailureKind::UnexpectedEvent, ""), ErrorCode::Internal, "Unexpected callback"},
      {failure_of(BleFailureKind::UnexpectedCharacteristic, ""), ErrorCode::Internal, "Unexpected characteristic"},
      {failure_of(BleFailureKind::CharacteristicMissing, ""), ErrorCode::Internal, "No such characteristic"},
      {failure_of(BleFailureKind::Unsupported, "indications: off"), ErrorCode::NotSupported,
       "The operation is not supported: indications: off"},
      {failure_of(BleFailureKind::TimedOut, "", 30s), ErrorCode::TimedOut, "Timed out after 30s"},
      {failure_of(BleFailureKind::BadUuid, "invalid length"), ErrorCode::Internal,
       "Error parsing UUID: invalid length"},
      {failure_of(BleFailureKind::BadAddress, "AA:BB"), ErrorCode::Internal, "Invalid Bluetooth address: AA:BB"},
      {failure_of(BleFailureKind::RuntimeFailure, "le-connection-abort-by-local"), ErrorCode::Internal,
       "Runtime Error: le-connection-abort-by-local"},
      {failure_of(BleFailureKind::OtherFailure, "org.example.Weird: it broke"), ErrorCode::Internal,
       "org.example.Weird: it broke"},
  };
  for (const Case& c : cases) {
    const OpError mapped = map_ble_failure(c.failure);
    EXPECT_EQ(mapped.code, c.code) << c.text;
    EXPECT_EQ(mapped.text, c.text);
  }
  // A kind added to the central's table needs its case here.
  for (const BleFailureKindRow& row : BLE_FAILURE_KINDS) {
    const auto of_kind = [&row](const Case& c) { return c.failure.kind == row.kind; };
    EXPECT_EQ(std::count_if(cases.begin(), cases.end(), of_kind), 1) << row.name;
  }
}

TEST(FailureMapping, WritesDurationsInTheLargestUnitWithAWholePart) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {5s, "5s"},
      {1500ms, "1.5s"},
      {30s + 1ns, "30.000000001s"},
      {250ms, "250ms"},
      {1ms + 500us, "1.5ms"},
      {999999ns, "999.999\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1us, "1\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
  };
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text) << duration.count();
}

TEST(FailureMapping, ParsesTheServiceUuidAndNamesTheFaultOfABadOne) {
  const auto service = parse_service_uuid();
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(uuid_text(*service), SERVICE_UUID);

  const auto bad = parse_service_uuid_text("ae55be01-c0de-e5c1-b1e1-00000000000g");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, ErrorCode::Internal);
  EXPECT_EQ(bad.error().text,
            "bad uuid ae55be01-c0de-e5c1-b1e1-00000000000g: invalid character: expected a hexadecimal digit at 36, "
            "found `g`");
}

TEST(UuidText, ReadsEitherCaseAndWritesLowerCase) {
  const auto parsed = parse_uuid("AE55BE01-C0DE-E5C1-B1E1-0000000000C2");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes[0], 0xae);
  EXPECT_EQ(parsed->bytes[15], 0xc2);
  EXPECT_EQ(uuid_text(*parsed), "ae55be01-c0de-e5c1-b1e1-0000000000c2");

  const std::pair<std::string, std::string> refused[] = {
      {"", "invalid length: expected 36 characters, found 0"},
      {"ae55be01c0de-e5c1-b1e1-0000000000c2a", "invalid group separator: expected `-` at 9, found `c`"},
      {"ae55be01-c0de-e5c1-b1e1-0000000000\xff"
       "2",
       "invalid character: expected a hexadecimal digit at 35, found byte 0xff"},
      {"ae55be01-c0de-e5c1-b1e1+0000000000c2", "invalid group separator: expected `-` at 24, found `+`"},
  };
  for (const auto& [text, message] : refused) {
    const auto result = parse_uuid(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error(), message);
  }
}

}  // namespace
}  // namespace quorvin
