// The BlueZ central when bluetoothd or the bus itself goes away under it.
#include "bluez/bluez_central_fixture.h"

namespace quorvin::bluez_testing {
namespace {

using namespace std::chrono_literals;

TEST_F(BluezCentralTest, BluezDyingDuringACallFailsItAndEveryCallAfterIt) {
  bluez.add_adapter("hci0");
  const Phone phone = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");

  bluez.hang(phone.auth, GATT_CHARACTERISTIC1, "ReadValue", "a{sv}", "ay");
  auto read = runtime.start(connected.handle->read(char_at(connected.characteristics, phone.auth)));
  bluez.wait_call("ReadValue");
  bluez.kill_bluez();

  // The bus answers for the dead at once: the link went with it.
  auto unanswered = TestRuntime::finish(read);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error(), (BleFailure{BleFailureKind::PeripheralNotConnected, "", 0ns}));
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);

  auto later = runtime.run(connected.handle->is_connected());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, BleFailureKind::OtherFailure);
  EXPECT_TRUE(later.error().detail.starts_with("org.freedesktop.DBus.Error.ServiceUnknown: ")) << later.error().detail;
  EXPECT_FALSE(runtime.run(central->adapters()));
}

TEST_F(BluezCentralTest, TheBusClosingEndsStreamsAndFailsEveryCallAfterIt) {
  bluez.add_adapter("hci0");
  add_phone(bluez, "AA:BB:CC:DD:EE:01");
  auto central = make_bluez_central();
  auto adapter = first_adapter(*central);
  auto connected = connect(*adapter, "AA:BB:CC:DD:EE:01");

  bluez.kill_bus();
  EXPECT_EQ(runtime.run(connected.stream->next()), std::nullopt);
  auto later = runtime.run(connected.handle->is_connected());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, BleFailureKind::OtherFailure);
  EXPECT_FALSE(runtime.run(adapter->known_peripherals()));
}

}  // namespace
}  // namespace quorvin::bluez_testing
