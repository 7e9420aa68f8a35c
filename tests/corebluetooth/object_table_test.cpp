// The glue's table of the framework's objects, and the delegate in front of the central that
// lets go of what each event invalidated. Framework objects are stood in for by shared
// pointers, so that the test sees when the table lets go of one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "central/corebluetooth/object_table.h"
#include "central/corebluetooth/pruning_delegate.h"
#include "corebluetooth/recording_delegate.h"

namespace quorvin::corebluetooth {
namespace {

using Object = std::shared_ptr<int>;
using testing_support::RecordingDelegate;

const PeripheralId PHONE = parse_uuid("514d0000-0000-4000-8000-000000000001").value();
const PeripheralId OTHER_PHONE = parse_uuid("514d0000-0000-4000-8000-000000000002").value();

// A framework object, and whether the table still holds it.
struct Thing {
  Object object = std::make_shared<int>(0);
  const void* identity() const { return object.get(); }
  bool held() const { return object.use_count() > 1; }
};

class ObjectTableTest : public ::testing::Test {
 protected:
  // `phone` with one service of two characteristics, named as a discovery names them.
  struct Discovered {
    Thing peripheral, service, first, second;
    ObjectHandle service_handle = 0, first_handle = 0, second_handle = 0;
  };
  Discovered discover(const PeripheralId& phone) {
    Discovered d;
    table.keep_peripheral(phone, d.peripheral.object);
    d.service_handle = table.name_service(phone, d.service.identity(), d.service.object);
    d.first_handle = table.name_characteristic(d.service_handle, d.first.identity(), d.first.object);
    d.second_handle = table.name_characteristic(d.service_handle, d.second.identity(), d.second.object);
    return d;
  }

  ObjectTable<Object> table;
  RecordingDelegate central;
  PruningDelegate<Object> events{table, central};
};

TEST_F(ObjectTableTest, AnObjectKeepsItsNameAndEveryEventFindsItByIdentity) {
  const Discovered d = discover(PHONE);
  EXPECT_EQ(table.peripheral(PHONE), d.peripheral.object);
  EXPECT_EQ(table.peripheral(OTHER_PHONE), nullptr);
  EXPECT_EQ(table.name_service(PHONE, d.service.identity(), d.service.object), d.service_handle);
  EXPECT_EQ(table.handle_of(d.second.identity()), d.second_handle);
  EXPECT_EQ(table.service(d.service_handle), d.service.object);
  EXPECT_EQ(table.characteristic(d.first_handle), d.first.object);
  EXPECT_EQ(table.characteristic(d.service_handle), nullptr) << "a service is no characteristic";
  EXPECT_EQ(table.service(d.first_handle), nullptr);
  const Thing stranger;
  EXPECT_EQ(table.handle_of(stranger.identity()), 0u);
  EXPECT_EQ(table.name_characteristic(d.first_handle, stranger.identity(), stranger.object), 0u)
      << "a characteristic belongs to a service";
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(ObjectTableTest, ALinkThatDropsTakesItsServicesAndCharacteristicsAndNothingElse) {
  const Discovered mine = discover(PHONE);
  const Discovered other = discover(OTHER_PHONE);
  events.did_disconnect(PHONE, std::nullopt);
  EXPECT_EQ(central.take(), std::vector<std::string>{"disconnect nil"});
  EXPECT_FALSE(mine.service.held());
  EXPECT_FALSE(mine.first.held());
  EXPECT_EQ(table.handle_of(mine.first.identity()), 0u);
  EXPECT_EQ(table.characteristic(mine.first_handle), nullptr);
  EXPECT_TRUE(mine.peripheral.held()) << "the peripheral is connected again through it";
  EXPECT_TRUE(other.first.held());
  EXPECT_EQ(table.handle_of(other.first.identity()), other.first_handle);
}

// peripheral(_:didModifyServices:): "you can no longer use" the invalidated services.
TEST_F(ObjectTableTest, ServiceChangedTakesTheInvalidatedServicesOnlyAndTheirNamesStayInvalid) {
  const Discovered d = discover(PHONE);
  const Thing kept_service, kept_characteristic;
  const ObjectHandle kept = table.name_service(PHONE, kept_service.identity(), kept_service.object);
  const ObjectHandle last = table.name_characteristic(kept, kept_characteristic.identity(), kept_characteristic.object);
  events.did_modify_services(PHONE, {d.service_handle, 0});
  EXPECT_EQ(central.take(), std::vector<std::string>{"modified 2"});
  EXPECT_FALSE(d.service.held());
  EXPECT_FALSE(d.second.held());
  EXPECT_TRUE(kept_service.held());
  EXPECT_TRUE(kept_characteristic.held());
  // Named again (the framework handed the object out once more), it gets a name never given
  // before: one a stale call still holds names nothing.
  const ObjectHandle again = table.name_service(PHONE, d.service.identity(), d.service.object);
  EXPECT_GT(again, last);
  EXPECT_EQ(table.service(d.service_handle), nullptr);
}

// The central lets go of a peripheral it no longer hears and nothing holds: the framework may
// then clean up the object, and its services and characteristics go with it.
TEST_F(ObjectTableTest, APeripheralTheCentralLetsGoOfTakesWhatWasDiscoveredOnItAndNothingElse) {
  const Discovered mine = discover(PHONE);
  const Discovered other = discover(OTHER_PHONE);
  table.forget_peripheral(PHONE);
  for (const Thing* thing : {&mine.peripheral, &mine.service, &mine.first, &mine.second}) {
    EXPECT_FALSE(thing->held());
  }
  EXPECT_EQ(table.peripheral(PHONE), nullptr);
  EXPECT_EQ(table.handle_of(mine.first.identity()), 0u);
  EXPECT_TRUE(other.peripheral.held());
  EXPECT_TRUE(other.second.held());
  EXPECT_EQ(table.size(), 4u);
}

TEST_F(ObjectTableTest, ReconnectingOverAndOverDoesNotGrowTheTable) {
  const Discovered first = discover(PHONE);
  const std::size_t linked = table.size();
  for (int round = 0; round < 100; ++round) {
    events.did_disconnect(PHONE, std::nullopt);
    discover(PHONE);
    events.did_modify_services(PHONE, {});
    ASSERT_EQ(table.size(), linked);
  }
  EXPECT_FALSE(first.service.held());
}

// centralManagerDidUpdateState(_:): below powered on the connections are gone, and below powered
// off the peripheral objects are invalid too.
TEST_F(ObjectTableTest, TheManagersStateDecidesWhatIsLetGoOf) {
  struct Case {
    ManagerState state;
    bool peripheral_kept;
    bool services_kept;
  };
  for (const Case& c : {Case{ManagerState::PoweredOn, true, true}, Case{ManagerState::PoweredOff, true, false},
                        Case{ManagerState::Unauthorized, false, false}, Case{ManagerState::Unsupported, false, false},
                        Case{ManagerState::Resetting, false, false}, Case{ManagerState::Unknown, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const Discovered d = discover(PHONE);
    events.did_update_state(c.state, Authorization::AllowedAlways);
    EXPECT_EQ(central.take().size(), 1u);
    EXPECT_EQ(d.peripheral.held(), c.peripheral_kept);
    EXPECT_EQ(d.service.held(), c.services_kept);
    EXPECT_EQ(d.first.held(), c.services_kept);
    table.forget_peripherals();
  }
}

TEST_F(ObjectTableTest, EveryOtherEventReachesTheCentralAndLetsGoOfNothing) {
  const Discovered d = discover(PHONE);
  const std::size_t before = table.size();
  events.did_discover(PHONE, "Pixel", Advertisement{"Quorvin", {}, {}}, -50);
  events.did_connect(PHONE);
  events.did_fail_to_connect(PHONE, CbError{CbError::Domain::Core, 10, {}, {}});
  events.did_discover_services(PHONE, std::nullopt);
  events.did_discover_characteristics(PHONE, d.service_handle, std::nullopt);
  events.did_update_value(PHONE, d.first_handle, {0x01}, std::nullopt);
  events.did_write_value(PHONE, d.first_handle, std::nullopt);
  events.did_update_notification_state(PHONE, d.first_handle, true, std::nullopt);
  events.is_ready_to_send_write_without_response(PHONE);
  EXPECT_EQ(central.take(), (std::vector<std::string>{
                                "discover Pixel Quorvin -50", "connect", "fail_to_connect CBError 10", "services nil",
                                "characteristics nil", "value " + std::to_string(d.first_handle) + " 01 nil",
                                "written nil", "notifying on nil", "ready"}));
  EXPECT_EQ(table.size(), before);
}

}  // namespace
}  // namespace quorvin::corebluetooth
