#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "central/central.h"
#include "central/corebluetooth/cb_context.h"

namespace quorvin::corebluetooth {

// A peripheral as CoreBluetooth names it: by its identifier, which is also its id text.
class CbPeripheral final : public Peripheral {
 public:
  CbPeripheral(std::shared_ptr<CbContext> context, PeripheralId id);

  std::string id_text() const override { return uuid_text(id_); }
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
  asio::awaitable<bool> register_stream(std::shared_ptr<NotificationChannel> channel);

  const std::shared_ptr<CbContext> context_;
  const PeripheralId id_;
  std::mutex mutex_;
  std::vector<CharInfo> characteristics_;  // of the latest discovery
};

}  // namespace quorvin::corebluetooth
