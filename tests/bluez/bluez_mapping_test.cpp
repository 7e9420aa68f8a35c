// The BlueZ central's translation tables: D-Bus error replies to failure kinds, GATT flag
// strings to property bits, write modes to WriteValue's type option.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "central/bluez/dbus_error.h"
#include "central/bluez/gatt_characteristic1.h"
#include "support/ble_failure_print.h"

namespace quorvin::bluez {
namespace {

using namespace std::chrono_literals;

struct ErrorCase {
  const char* name;
  const char* message;
  BleFailure expected;
};

void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.name << " \"" << row.message << "\""; }

class DbusErrorTranslation : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DbusErrorTranslation, TurnsTheErrorReplyIntoItsFailureKind) {
  const ErrorCase& row = GetParam();
  EXPECT_EQ(failure_from_dbus_error(row.name, row.message, 25s), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DbusErrorTranslation,
    ::testing::Values(
        // The phone's refusals keep BlueZ's words; only the system's refusal is a permission.
        ErrorCase{"org.bluez.Error.NotAuthorized",
                  "Operation Not Authorized",
                  {BleFailureKind::RuntimeFailure, "Operation Not Authorized", 0ns}},
        ErrorCase{"org.bluez.Error.NotPermitted",
                  "Read not permitted",
                  {BleFailureKind::Unsupported, "Read not permitted", 0ns}},
        ErrorCase{"org.bluez.Error.NotPermitted",
                  "Write not permitted",
                  {BleFailureKind::Unsupported, "Write not permitted", 0ns}},
        ErrorCase{"org.bluez.Error.NotPermitted", "Not paired", {BleFailureKind::RuntimeFailure, "Not paired", 0ns}},
        ErrorCase{"org.bluez.Error.NotPermitted",
                  "Notify acquired",
                  {BleFailureKind::RuntimeFailure, "Notify acquired", 0ns}},
        ErrorCase{"org.freedesktop.DBus.Error.AccessDenied",
                  "Rejected send message",
                  {BleFailureKind::PermissionRefused, "", 0ns}},
        ErrorCase{"org.bluez.Error.DoesNotExist", "Does Not Exist", {BleFailureKind::DeviceUnknown, "", 0ns}},
        ErrorCase{"org.freedesktop.DBus.Error.UnknownObject",
                  "No such object path '/org/bluez/hci0/dev_X'",
                  {BleFailureKind::DeviceUnknown, "", 0ns}},
        ErrorCase{"org.bluez.Error.NotConnected", "Not Connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
        ErrorCase{"org.bluez.Error.NotSupported",
                  "Operation is not supported",
                  {BleFailureKind::Unsupported, "Operation is not supported", 0ns}},
        ErrorCase{
            "org.bluez.Error.NotSupported", "", {BleFailureKind::Unsupported, "org.bluez.Error.NotSupported", 0ns}},
        // GATT calls on a link that is down.
        ErrorCase{"org.bluez.Error.Failed", "Not connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
        // bluetoothd left the bus with the call unanswered: the link is gone, not slow.
        ErrorCase{"org.freedesktop.DBus.Error.NoReply",
                  "Message recipient disconnected from message bus without replying",
                  {BleFailureKind::PeripheralNotConnected, "", 0ns}},
        ErrorCase{"org.freedesktop.DBus.Error.NoReply", "Method call timed out", {BleFailureKind::TimedOut, "", 25s}},
        ErrorCase{"org.freedesktop.DBus.Error.Timeout", "Connection timed out", {BleFailureKind::TimedOut, "", 25s}},
        ErrorCase{"org.bluez.Error.Failed",
                  "le-connection-abort-by-local",
                  {BleFailureKind::RuntimeFailure, "le-connection-abort-by-local", 0ns}},
        ErrorCase{"org.bluez.Error.InProgress", "In Progress", {BleFailureKind::RuntimeFailure, "In Progress", 0ns}},
        ErrorCase{"org.bluez.Error.Failed", "", {BleFailureKind::RuntimeFailure, "org.bluez.Error.Failed", 0ns}},
        ErrorCase{"org.freedesktop.DBus.Error.ServiceUnknown",
                  "The name org.bluez was not provided",
                  {BleFailureKind::OtherFailure,
                   "org.freedesktop.DBus.Error.ServiceUnknown: The name org.bluez was not provided", 0ns}},
        // Only BlueZ's own error namespace counts as a Bluetooth stack failure.
        ErrorCase{
            "org.bluez.ErrorX.Failed", "odd", {BleFailureKind::OtherFailure, "org.bluez.ErrorX.Failed: odd", 0ns}},
        ErrorCase{"com.example.Error", "", {BleFailureKind::OtherFailure, "com.example.Error: ", 0ns}}));

TEST(DbusErrorTranslationTimeout, KeepsTheTimeoutTheCallWasSentWith) {
  EXPECT_EQ(failure_from_dbus_error("org.freedesktop.DBus.Error.NoReply", "", 1500ms).timeout, 1500ms);
}

struct FlagsCase {
  std::vector<std::string> flags;
  std::uint8_t expected;
};

void PrintTo(const FlagsCase& row, std::ostream* out) {
  *out << "[";
  for (std::size_t i = 0; i < row.flags.size(); ++i) *out << (i > 0 ? " " : "") << row.flags[i];
  *out << "]";
}

class GattFlags : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(GattFlags, MapToThePropertyBits) {
  EXPECT_EQ(gatt_properties_from_flags(GetParam().flags), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, GattFlags,
                         ::testing::Values(FlagsCase{{}, 0x00}, FlagsCase{{"broadcast"}, 0x01},
                                           FlagsCase{{"read"}, 0x02}, FlagsCase{{"write-without-response"}, 0x04},
                                           FlagsCase{{"write"}, 0x08}, FlagsCase{{"notify"}, 0x10},
                                           FlagsCase{{"indicate"}, 0x20},
                                           FlagsCase{{"authenticated-signed-writes"}, 0x40},
                                           FlagsCase{{"extended-properties"}, 0x80},
                                           FlagsCase{{"read", "write", "notify"}, 0x1a},
                                           FlagsCase{{"broadcast", "read", "write-without-response", "write", "notify",
                                                      "indicate", "authenticated-signed-writes", "extended-properties"},
                                                     0xff},
                                           // Permissions and extended properties' own flags carry no property bit.
                                           FlagsCase{{"encrypt-read", "encrypt-authenticated-write", "secure-read",
                                                      "authorize", "reliable-write", "writable-auxiliaries"},
                                                     0x00},
                                           FlagsCase{{"READ", "Notify", "write "}, 0x00}));

struct WriteTypeCase {
  WriteMode mode;
  std::uint8_t properties;
  const char* expected;
};

void PrintTo(const WriteTypeCase& row, std::ostream* out) {
  *out << (row.mode == WriteMode::WithResponse ? "with response" : "without response") << ", properties 0x" << std::hex
       << static_cast<int>(row.properties) << std::dec;
}

class WriteTypeOption : public ::testing::TestWithParam<WriteTypeCase> {};

TEST_P(WriteTypeOption, IsCommandOnlyWhenTheCharacteristicAllowsIt) {
  EXPECT_EQ(write_type_option(GetParam().mode, GetParam().properties), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteTypeOption,
                         ::testing::Values(WriteTypeCase{WriteMode::WithResponse, 0x08, "request"},
                                           WriteTypeCase{WriteMode::WithResponse, 0x0c, "request"},
                                           WriteTypeCase{WriteMode::WithoutResponse, 0x0c, "command"},
                                           WriteTypeCase{WriteMode::WithoutResponse, 0x04, "command"},
                                           WriteTypeCase{WriteMode::WithoutResponse, 0x08, "request"},
                                           WriteTypeCase{WriteMode::WithoutResponse, 0xfb, "request"}));

}  // namespace
}  // namespace quorvin::bluez
