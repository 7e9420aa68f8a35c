// CoreBluetooth's errors and UUIDs as the central receives them, down to the bridge's answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central/corebluetooth/cb_error.h"
#include "central/corebluetooth/cb_uuid.h"
#include "central/pairing_texts.h"
#include "realble/failure_mapping.h"
#include "support/ble_failure_print.h"

namespace quorvin::corebluetooth {
namespace {

CbError core(long code, std::string text = "") { return CbError{CbError::Domain::Core, code, std::move(text), {}}; }
CbError att(long code, std::string text = "") { return CbError{CbError::Domain::Att, code, std::move(text), {}}; }

TEST(CoreBluetoothErrors, TheRefusalsTheBridgeAnswersDistinctlyGetTheirOwnCodes) {
  struct Case {
    const char* name;
    CbError error;
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases{
      {"connection timeout", core(6, "The connection has timed out unexpectedly."), "not-connected", "Not connected"},
      {"peripheral disconnected", core(7, "The specified device has disconnected from us."), "not-connected",
       "Not connected"},
      {"not connected", core(3, "The device is not connected."), "not-connected", "Not connected"},
      // What calls still pending when the connection is cancelled may be answered with.
      {"operation cancelled", core(5, "The operation was cancelled."), "not-connected", "Not connected"},
      // Connections that fail while Bluetooth is on: the link's own trouble, in its words.
      {"connection failed", core(10, "Connection failed."), "internal", "Runtime Error: Connection failed."},
      // Pairing that did not complete is said plainly, with what to do.
      {"peer removed pairing information", core(14, "Peer removed pairing information."), "internal",
       std::string(PAIRING_FORGOTTEN_TEXT)},
      {"encryption timed out", core(15, "Encryption timed out."), "internal", std::string(PAIRING_NOT_IN_TIME_TEXT)},
      {"value too long", att(13, "The value's length is invalid."), "internal",
       "Runtime Error: The value's length is invalid."},
      {"unknown device", core(12, "Unknown device"), "no-device", "Device not found"},
      {"read not permitted", att(2, "Reading is not permitted."), "not-supported",
       "The operation is not supported: Reading is not permitted."},
      {"write not permitted", att(3, "Writing is not permitted."), "not-supported",
       "The operation is not supported: Writing is not permitted."},
      {"insufficient authentication", att(5, "Authentication is insufficient."), "internal",
       std::string(PAIRING_REFUSED_TEXT)},
      {"insufficient encryption", att(15, "Encryption is insufficient."), "internal",
       std::string(PAIRING_REFUSED_TEXT)},
      {"insufficient encryption key size", att(12, "The encryption key size is insufficient."), "internal",
       "Runtime Error: The encryption key size is insufficient."},
      {"attribute not found", att(10, "The attribute could not be found."), "internal", "No such characteristic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpError answer = map_ble_failure(failure_from_error(c.error));
    EXPECT_EQ(error_code_text(answer.code), c.code);
    EXPECT_EQ(answer.text, c.text);
  }
}

// A missing row would fall through to the fallback, which names the bare number.
TEST(CoreBluetoothErrors, EveryDocumentedCodeHasARowOfItsOwn) {
  for (long code = 0; code <= 18; ++code) {
    SCOPED_TRACE("CBError " + std::to_string(code));
    EXPECT_NE(failure_from_error(core(code)).detail, "CBError " + std::to_string(code));
  }
  for (long code = 0; code <= 17; ++code) {
    SCOPED_TRACE("CBATTError " + std::to_string(code));
    EXPECT_NE(failure_from_error(att(code)).detail, "CBATTError " + std::to_string(code));
  }
  EXPECT_EQ(failure_from_error(core(13)), (BleFailure{BleFailureKind::Unsupported, "operationNotSupported", {}}));
}

TEST(CoreBluetoothErrors, WhatTheTableDoesNotKnowKeepsItsWords) {
  // A code of a later release, and an application error of the phone's app.
  EXPECT_EQ(failure_from_error(core(42, "Something new.")),
            (BleFailure{BleFailureKind::RuntimeFailure, "Something new.", {}}));
  EXPECT_EQ(failure_from_error(att(0x80)), (BleFailure{BleFailureKind::RuntimeFailure, "CBATTError 128", {}}));
  CbError posix{CbError::Domain::Other, 1, "Operation not permitted", "NSPOSIXErrorDomain"};
  EXPECT_EQ(failure_from_error(posix),
            (BleFailure{BleFailureKind::OtherFailure, "NSPOSIXErrorDomain 1: Operation not permitted", {}}));
  EXPECT_EQ(failure_from_error(std::nullopt, "connecting"),
            (BleFailure{BleFailureKind::RuntimeFailure, "connecting failed without a reason", {}}));
}

TEST(CoreBluetoothUuids, ShortFormsTakeTheBluetoothBaseUuid) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {{0x18, 0x0f}, "0000180f-0000-1000-8000-00805f9b34fb"},
      {{0x12, 0x34, 0x56, 0x78}, "12345678-0000-1000-8000-00805f9b34fb"},
      {{0xae, 0x55, 0xbe, 0x01, 0xc0, 0xde, 0xe5, 0xc1, 0xb1, 0xe1, 0, 0, 0, 0, 0, 0x01},
       "ae55be01-c0de-e5c1-b1e1-000000000001"},
      {{0x18, 0x0f, 0x00}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto uuid = uuid_from_cbuuid_data(c.data);
    ASSERT_EQ(uuid.has_value(), c.text.has_value()) << c.data.size() << " bytes";
    if (uuid) {
      EXPECT_EQ(uuid_text(*uuid), *c.text);
    }
  }
}

}  // namespace
}  // namespace quorvin::corebluetooth
