// The BlueZ central's characteristic reads and writes, and how BlueZ's refusals and silence reach
// the caller.
#include "bluez/bluez_central_fixture.h"

#include <string>
#include <vector>

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

TEST_F(BluezCentralTest, ReadReturnsTheValueAndWriteSendsARequestUnlessACommandIsAllowed) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");
  auto& device = connected.handle;

  EXPECT_EQ(runtime.run(device->read(char_at(connected.characteristics, phone.auth))).value(),
            (std::vector<std::uint8_t>{0x01, 0x02, 0xa0, 0xff}));
  EXPECT_EQ(runtime.run(device->read(char_at(connected.characteristics, phone.empty))).value(),
            std::vector<std::uint8_t>{});

  struct Write {
    std::string path;
    std::vector<std::uint8_t> value;
    WriteMode mode;
  };
  const Write writes[] = {
      {phone.request, {0x0a}, WriteMode::WithResponse},
      {phone.request, {0x0b}, WriteMode::WithoutResponse},  // no write-without-response property
      {phone.command, {0x0c, 0x0d}, WriteMode::WithoutResponse},
      {phone.command, {}, WriteMode::WithResponse},
  };
  for (const Write& write : writes) {
    EXPECT_TRUE(runtime.run(device->write(char_at(connected.characteristics, write.path), write.value, write.mode)));
  }
  EXPECT_EQ(bluez.writes(phone.request), "0a:request,0b:request");
  EXPECT_EQ(bluez.writes(phone.command), "0c0d:command,:request");
}

TEST_F(BluezCentralTest, ErrorRepliesOfBluezReachTheCallerAsFailures) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto connected = connect(*first_adapter(*central), "AA:BB:CC:DD:EE:01");
  const CharInfo auth = char_at(connected.characteristics, phone.auth);

  struct Case {
    const char* error;
    const char* message;
    BleFailure expected;
  };
  const Case cases[] = {
      {"org.bluez.Error.NotConnected", "Not Connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
      {"org.bluez.Error.NotAuthorized",
       "Operation Not Authorized",
       {BleFailureKind::RuntimeFailure, "Operation Not Authorized", 0ns}},
      {"org.bluez.Error.Failed", "Not connected", {BleFailureKind::PeripheralNotConnected, "", 0ns}},
      {"org.bluez.Error.NotSupported",
       "Operation is not supported",
       {BleFailureKind::Unsupported, "Operation is not supported", 0ns}},
      {"org.bluez.Error.Failed",
       "Operation failed with ATT error: 0x0e",
       {BleFailureKind::RuntimeFailure, "Operation failed with ATT error: 0x0e", 0ns}},
      {"com.example.Strange", "odd", {BleFailureKind::OtherFailure, "com.example.Strange: odd", 0ns}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.error);
    bluez.fail(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay", row.error, row.message);
    auto read = runtime.run(connected.handle->read(auth));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.expected);
  }
  // A characteristic of another device is not this device's to use.
  CharInfo foreign = auth;
  foreign.locator = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_09/service0010/char0011";
  auto read = runtime.run(connected.handle->read(foreign));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, BleFailureKind::CharacteristicMissing);
}

TEST_F(BluezCentralTest, ACallBluezNeverAnswersTimesOutWithItsTimeout) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  BluezCentralOptions options;
  // A read has a limit of its own, which leaves room for pairing first.
  options.gatt_call_timeout = 300ms;
  auto central = make_bluez_central(options);
  auto connected = connect(*first_adapter(*central), "AA:BB:CC:DD:EE:01");

  bluez.hang(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay");
  auto read = runtime.run(connected.handle->read(char_at(connected.characteristics, phone.auth)));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), (BleFailure{BleFailureKind::TimedOut, "", 300ms}));
}

}  // namespace
}  // namespace quorvin::bluez_testing
