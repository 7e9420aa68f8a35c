#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "central/bluez/bluez_context.h"
#include "central/central.h"

namespace quorvin::bluez {

// A peripheral: one org.bluez.Device1 object and the GATT objects below it. Its id is the
// device's Bluetooth address.
class BluezDevice final : public Peripheral {
 public:
  BluezDevice(std::shared_ptr<BluezContext> context, std::string path, std::string address);

  // The properties of the latest listing of the device.
  void refresh(PeripheralProperties properties);

  std::string id_text() const override { return address_; }
  asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override;
  asio::awaitable<BleResult<bool>> is_connected() override;
  asio::awaitable<BleResult<void>> connect() override;
  asio::awaitable<BleResult<void>> disconnect() override;
  asio::awaitable<BleResult<void>> discover_services() override;
  std::vector<CharInfo> characteristics() override;
  asio::awaitable<BleResult<std::vector<std::uint8_t>>> read(CharInfo info) override;
  asio::awaitable<BleResult<void>> write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) override;
  asio::awaitable<BleResult<void>> subscribe(CharInfo info) override;
  asio::awaitable<BleResult<NotificationStream>> notification_stream() override;

 private:
  asio::awaitable<BleResult<void>> wait_services_resolved();
  // Whether BlueZ removed the device object while this central held it. One it did not hold is
  // forgotten instead, and a call on it gets BlueZ's own answer (UnknownObject: DeviceUnknown).
  asio::awaitable<bool> is_gone();
  void mark_linked(bool brought_up);
  // The central is linked or linking to the device from now on (`connecting`: its Connect): it
  // takes this bridge's share of the link unless it holds one, and before a Connect records that
  // a bridge brings the link up; true when this call took the share.
  asio::awaitable<bool> begin_use(bool connecting);
  // The Connect failed: the record goes back, and a share taken for it alone goes.
  void give_up_bringing_up(bool share_taken);
  // Connect failed: the answer, sorted as a pairing failure when it was one.
  asio::awaitable<BleResult<void>> connect_failed(BleFailure failed);
  void publish_gatt(GattTable table);
  asio::awaitable<bool> register_stream(std::shared_ptr<NotificationChannel> channel);

  const std::shared_ptr<BluezContext> context_;
  const std::string path_;
  const std::string address_;

  mutable std::mutex mutex_;
  PeripheralProperties properties_;
  std::vector<CharInfo> characteristics_;
};

// The one handle of the device a listing reported: the one given out before, refreshed, or a
// new one.
std::shared_ptr<BluezDevice> device_handle(const std::shared_ptr<BluezContext>& context, const DeviceObject& device);

}  // namespace quorvin::bluez
