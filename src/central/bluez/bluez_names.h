#pragma once

namespace quorvin::bluez {

// BlueZ's bus name, the interfaces of its object tree, and the standard D-Bus interfaces it
// speaks through.
inline constexpr const char* BLUEZ_SERVICE = "org.bluez";
inline constexpr const char* BLUEZ_ROOT_PATH = "/";
inline constexpr const char* ADAPTER1 = "org.bluez.Adapter1";
inline constexpr const char* DEVICE1 = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE1 = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC1 = "org.bluez.GattCharacteristic1";
inline constexpr const char* PROPERTIES = "org.freedesktop.DBus.Properties";
inline constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";
inline constexpr const char* DBUS_SERVICE = "org.freedesktop.DBus";

}  // namespace quorvin::bluez
