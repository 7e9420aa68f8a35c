// The GATT table of one peripheral as the CoreBluetooth central keeps it.
#include <gtest/gtest.h>

#include "central/corebluetooth/gatt_catalog.h"

namespace quorvin::corebluetooth {
namespace {

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const Uuid128 OTHER_SERVICE = parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value();
const Uuid128 REPLY = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();
const PeripheralId PHONE = parse_uuid("514d0000-0000-4000-8000-000000000001").value();
const PeripheralId OTHER_PHONE = parse_uuid("514d0000-0000-4000-8000-000000000002").value();

TEST(GattCatalog, ACharacteristicIsFoundByItsUuidsOnceServiceChangedReplacedItsObject) {
  GattCatalog catalog;
  catalog.add_service({1, SERVICE});
  catalog.add_characteristic(1, {2, REPLY, 0x12});
  catalog.add_service({3, OTHER_SERVICE});
  catalog.add_characteristic(3, {4, REPLY, 0x02});  // the same UUID in another service
  EXPECT_EQ(catalog.find(SERVICE, REPLY, 2), 2u);
  EXPECT_EQ(catalog.find(OTHER_SERVICE, REPLY, 2), 4u) << "the preferred object is of another service";

  EXPECT_EQ(catalog.remove_services({1}), std::vector<ObjectHandle>{2});
  EXPECT_EQ(catalog.find(SERVICE, REPLY, 2), std::nullopt);
  catalog.add_service({5, SERVICE});
  catalog.add_characteristic(5, {6, REPLY, 0x12});
  EXPECT_EQ(catalog.find(SERVICE, REPLY, 2), 6u);
  EXPECT_EQ(catalog.identity(6)->service, SERVICE);
  EXPECT_EQ(catalog.identity(2), std::nullopt);
}

TEST(GattCatalog, CharacteristicsAreListedWithGattsPropertyBitsAndLocatorsOfTheirPeripheral) {
  GattCatalog catalog;
  catalog.add_service({1, SERVICE});
  // Notify with encryption required (0x100) is CoreBluetooth's own bit.
  catalog.add_characteristic(1, {2, REPLY, 0x112});
  catalog.add_characteristic(9, {3, REPLY, 0x02});  // of a service never discovered: ignored
  const auto listed = catalog.characteristics(PHONE);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].properties, 0x12);
  EXPECT_EQ(listed[0].service_uuid, SERVICE);
  EXPECT_EQ(handle_of(PHONE, listed[0].locator), 2u);
  EXPECT_EQ(handle_of(OTHER_PHONE, listed[0].locator), std::nullopt);
  EXPECT_EQ(handle_of(PHONE, listed[0].locator + "x"), std::nullopt);
  EXPECT_EQ(handle_of(PHONE, "/org/bluez/hci0/dev_AA/service0010/char0011"), std::nullopt);
}

// A discovery that failed or got no answer leaves a service without its characteristics: the
// next discovery asks for them again.
TEST(GattCatalog, OnlyAServiceWhoseCharacteristicsWereFoundCountsAsKnown) {
  GattCatalog catalog;
  catalog.add_service({1, SERVICE});
  EXPECT_FALSE(catalog.knows_characteristics_of(1));
  catalog.add_characteristic(1, {2, REPLY, 0x12});
  catalog.characteristics_found(1);
  catalog.characteristics_found(7);  // never discovered
  EXPECT_TRUE(catalog.knows_characteristics_of(1));
  EXPECT_FALSE(catalog.knows_characteristics_of(7));
  catalog.remove_services({1});
  EXPECT_FALSE(catalog.knows_characteristics_of(1));
  catalog.add_service({3, SERVICE});
  catalog.characteristics_found(3);
  catalog.clear();
  EXPECT_FALSE(catalog.knows_characteristics_of(3));
}

}  // namespace
}  // namespace quorvin::corebluetooth
