#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "central/ble_failure.h"
#include "central/notification_channel.h"
#include "central/uuid.h"

namespace quorvin {

// The eight GATT characteristic property bits.
namespace char_property {
inline constexpr std::uint8_t BROADCAST = 0x01;
inline constexpr std::uint8_t READ = 0x02;
inline constexpr std::uint8_t WRITE_WITHOUT_RESPONSE = 0x04;
inline constexpr std::uint8_t WRITE = 0x08;
inline constexpr std::uint8_t NOTIFY = 0x10;
inline constexpr std::uint8_t INDICATE = 0x20;
inline constexpr std::uint8_t AUTHENTICATED_SIGNED_WRITES = 0x40;
inline constexpr std::uint8_t EXTENDED_PROPERTIES = 0x80;
}  // namespace char_property

struct CharInfo {
  Uuid128 uuid;
  Uuid128 service_uuid;
  std::uint8_t properties = 0;
  std::string locator;  // the central's own name for it (a D-Bus object path on BlueZ)
};

struct PeripheralProperties {
  std::vector<Uuid128> services;  // advertised
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;  // dBm, of the latest advertisement
};

enum class WriteMode { WithResponse, WithoutResponse };

// Whether a write goes out as a write command: only without response, and only to a
// characteristic that takes commands. Any other write is a request, so that a WithoutResponse
// write to a characteristic without the write-without-response property still completes.
inline bool sent_as_command(WriteMode mode, std::uint8_t properties) {
  return mode == WriteMode::WithoutResponse && (properties & char_property::WRITE_WITHOUT_RESPONSE) != 0;
}

// A Bluetooth LE central: the seam between the backend and a platform's Bluetooth stack.
//
// Notes for implementers:
// - Every call is a coroutine. The backend awaits it on the thread inside
//   BleRuntime::run_to_completion, or on a runtime worker; it completes on the awaiting
//   coroutine's executor, never inline, and no call blocks that thread on the Bluetooth stack.
// - Failures are BleFailure values; nothing throws out of a call.
// - Handles are shared: copies designate one object, and releasing one disconnects nothing.
// - A write goes out as a command exactly when sent_as_command() says so.
// - read, write and subscribe fail with PeripheralNotConnected while the link is down, whatever
//   the stack would queue.
// - A characteristic is named by its UUID and its service's UUID; the locator is a hint that
//   may go stale when the peripheral changes its GATT table, and a subscription outlives such a
//   change.
// - The notification stream carries only characteristics this central subscribed to, each
//   value once, and never what a read returned. Opening a peripheral's stream ends the one
//   opened before it. A stream ends when the link goes down or the peripheral goes away, and
//   the subscriptions end with it.
// - disconnect() gives up what this central holds on the peripheral; the link itself goes down
//   only if this central's connect() brought it up, since another application may be using a
//   link that was up before. Another bridge of the same user is no such application: where the
//   platform does not keep each application's links apart (BlueZ), the link goes down only when
//   no other bridge uses it, and then also when a bridge that has died since brought it up.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string id_text() const = 0;  // unique and stable for the life of the process
  virtual asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<BleResult<bool>> is_connected() = 0;
  virtual asio::awaitable<BleResult<void>> connect() = 0;
  virtual asio::awaitable<BleResult<void>> disconnect() = 0;
  virtual asio::awaitable<BleResult<void>> discover_services() = 0;
  virtual std::vector<CharInfo> characteristics() = 0;  // of every service, after discovery
  virtual asio::awaitable<BleResult<std::vector<std::uint8_t>>> read(CharInfo info) = 0;
  virtual asio::awaitable<BleResult<void>> write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) = 0;
  virtual asio::awaitable<BleResult<void>> subscribe(CharInfo info) = 0;
  virtual asio::awaitable<BleResult<NotificationStream>> notification_stream() = 0;
};
using PeripheralHandle = std::shared_ptr<Peripheral>;

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Reports every advertisement, repeats included, so names and RSSI stay the latest.
  virtual asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) = 0;
  virtual asio::awaitable<BleResult<void>> stop_discovery() = 0;
  virtual asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() = 0;
};
using AdapterHandle = std::shared_ptr<Adapter>;

class Central {
 public:
  virtual ~Central() = default;
  virtual asio::awaitable<BleResult<std::vector<AdapterHandle>>> adapters() = 0;
};

}  // namespace quorvin
