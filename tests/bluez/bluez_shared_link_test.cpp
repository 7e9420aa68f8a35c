// Two bridges of one user on one phone: two BlueZ centrals, each with a bus connection of its
// own as two bridge processes have, sharing their links through one folder of link shares. A
// central whose every handle is released has died as far as BlueZ and the other bridge can tell:
// its bus connection is gone, and with it its lock.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bluez/bluez_central_fixture.h"
#include "central/bluez/bluez_context.h"

namespace quorvin::bluez_testing {
namespace {

namespace fs = std::filesystem;

// One bridge's use of the phone, as its backend connects: the link is brought up only when it is
// down, then discovered, and the stream opened.
struct Bridge {
  std::unique_ptr<Central> central;
  AdapterHandle adapter;
  PeripheralHandle device;
  std::vector<CharInfo> characteristics;
  std::optional<NotificationStream> stream;
};

class SharedLinkTest : public BluezCentralTest {
 protected:
  void SetUp() override {
    BluezCentralTest::SetUp();
    char pattern[] = "/tmp/quorvin-shared-links-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_folder_ = pattern;
    bluez.add_adapter("hci0");
    phone_ = add_phone(bluez, "AA:BB:CC:DD:EE:01");
  }
  void TearDown() override { fs::remove_all(runtime_folder_); }

  BluezCentralOptions options(bool sharing = true) const {
    BluezCentralOptions options;
    if (sharing) options.link_shares_folder = runtime_folder_ + "/quorvin-ble-bridge";
    return options;
  }

  Bridge start(bool sharing = true) {
    Bridge bridge;
    bridge.central = make_bluez_central(options(sharing));
    bridge.adapter = first_adapter(*bridge.central);
    bridge.device = peripheral(*bridge.adapter, phone_.address);
    return bridge;
  }

  void use_link(Bridge& bridge) {
    if (!runtime.run(bridge.device->is_connected()).value()) {
      ASSERT_TRUE(runtime.run(bridge.device->connect()));
    }
    ASSERT_TRUE(runtime.run(bridge.device->discover_services()));
    bridge.characteristics = bridge.device->characteristics();
    auto stream = runtime.run(bridge.device->notification_stream());
    ASSERT_TRUE(stream);
    bridge.stream.emplace(std::move(stream).value());
  }

  Bridge connected(bool sharing = true) {
    Bridge bridge = start(sharing);
    use_link(bridge);
    return bridge;
  }

  bool reads(Bridge& bridge) {
    auto value = runtime.run(bridge.device->read(char_at(bridge.characteristics, phone_.auth)));
    return value && *value == std::vector<std::uint8_t>{0x01, 0x02, 0xa0, 0xff};
  }

  void disconnect(Bridge& bridge) { ASSERT_TRUE(runtime.run(bridge.device->disconnect())); }

  // The link as another application sees it.
  bool is_linked() {
    if (!observer_) observer_ = start(false).device;
    return runtime.run(observer_->is_connected()).value();
  }
  int disconnects() { return bluez.call_count(phone_.device, "Disconnect"); }

  std::string runtime_folder_;
  Phone phone_;
  PeripheralHandle observer_;
};

TEST_F(SharedLinkTest, TheLinkStaysUpWhileAnotherBridgeUsesItAndTheLastToLetGoEndsIt) {
  struct Case {
    const char* name;
    bool bringer_leaves_first;
  };
  for (const Case& c : {Case{"the bridge that brought it up lets go first", true},
                        Case{"the bridge that shared it lets go first", false}}) {
    SCOPED_TRACE(c.name);
    const int connects = bluez.call_count(phone_.device, "Connect");
    Bridge bringer = connected();
    Bridge sharer = connected();
    EXPECT_EQ(bluez.call_count(phone_.device, "Connect"), connects + 1) << "the second bridge shares the link";

    Bridge& first = c.bringer_leaves_first ? bringer : sharer;
    Bridge& second = c.bringer_leaves_first ? sharer : bringer;
    const int before = disconnects();
    disconnect(first);
    EXPECT_EQ(disconnects(), before) << "Device1.Disconnect while another bridge uses the link";
    EXPECT_TRUE(is_linked());
    EXPECT_TRUE(reads(second)) << "the other bridge reads on";

    disconnect(second);
    EXPECT_EQ(disconnects(), before + 1) << "the last bridge ends the link a bridge brought up";
    EXPECT_FALSE(is_linked());
  }
}

TEST_F(SharedLinkTest, ALinkWhoseBridgeDiedIsEndedByTheLastBridgeThatUsedIt) {
  std::optional<Bridge> bringer = connected();
  Bridge sharer = connected();
  bringer.reset();  // killed: its bus connection and its lock go with it
  EXPECT_TRUE(is_linked());
  EXPECT_TRUE(reads(sharer));
  disconnect(sharer);
  EXPECT_EQ(disconnects(), 1);
  EXPECT_FALSE(is_linked());
  EXPECT_TRUE(fs::is_empty(runtime_folder_ + "/quorvin-ble-bridge")) << "the last bridge removed the share";
}

TEST_F(SharedLinkTest, ALinkAnotherApplicationBroughtUpIsNeverEnded) {
  bluez.client_connect(phone_.device);
  Bridge first = connected();
  Bridge second = connected();
  disconnect(first);
  disconnect(second);
  EXPECT_EQ(disconnects(), 0);
  EXPECT_TRUE(is_linked());
}

TEST_F(SharedLinkTest, ALinkThatWentDownAndCameBackForAnotherApplicationIsNoBridgesToEnd) {
  Bridge bringer = connected();
  Bridge sharer = connected();
  bluez.drop_link(phone_.device);
  bluez.client_connect(phone_.device);
  ASSERT_TRUE(is_linked());
  // Neither bridge disconnected while the link was down: both still hold their shares.
  disconnect(bringer);
  disconnect(sharer);
  EXPECT_EQ(disconnects(), 0);
  EXPECT_TRUE(is_linked());
}

TEST_F(SharedLinkTest, AFailedConnectHoldsNoShare) {
  bluez.set_connect_mode(phone_.device, "error:org.bluez.Error.Failed:le-connection-abort-by-local");
  Bridge failed = start();
  EXPECT_FALSE(runtime.run(failed.device->connect()));
  bluez.set_connect_mode(phone_.device, "resolves");
  Bridge bringer = connected();
  disconnect(bringer);
  EXPECT_EQ(disconnects(), 1) << "the bridge whose connect failed does not count as a user";
}

TEST_F(SharedLinkTest, WithoutTheFolderEachBridgeKeepsToItselfAsOneAloneDoes) {
  Bridge bringer = connected(false);
  Bridge sharer = connected(false);
  disconnect(sharer);
  EXPECT_EQ(disconnects(), 0) << "a link the bridge did not bring up is never its to end";
  EXPECT_TRUE(is_linked());
  disconnect(bringer);
  EXPECT_EQ(disconnects(), 1);
}

// A share names the link by the bus that reaches bluetoothd, the adapter and the device: bridges
// on one bus meet however its address is spelt, and never those on another bus (the tests' own).
TEST(ShareNames, NameTheBusTheAdapterAndTheDevice) {
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> before = saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
  const auto name_on = [](const char* address) {
    if (address == nullptr) {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
    }
    const bluez::BluezContext context(BluezCentralOptions{});
    return context.share_name("/org/bluez/hci1/dev_AA_BB_CC_DD_EE_01");
  };
  const std::string system = "system-hci1-dev_AA_BB_CC_DD_EE_01";
  EXPECT_EQ(name_on(nullptr), system);
  EXPECT_EQ(name_on("unix:path=/run/dbus/system_bus_socket"), system);
  EXPECT_EQ(name_on("unix:path=/var/run/dbus/system_bus_socket"), system);
  const std::string one = name_on("unix:path=/tmp/quorvin-bluez-1/bus");
  const std::string other = name_on("unix:path=/tmp/quorvin-bluez-2/bus");
  EXPECT_NE(one, other);
  for (const std::string& name : {one, other}) {
    EXPECT_TRUE(name.starts_with("bus") && name.ends_with("-hci1-dev_AA_BB_CC_DD_EE_01")) << name;
  }
  if (before) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", before->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace quorvin::bluez_testing
