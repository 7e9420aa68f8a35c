#include "central/corebluetooth/cb_peripheral.h"

namespace quorvin::corebluetooth {

CbPeripheral::CbPeripheral(std::shared_ptr<CbContext> context, PeripheralId id)
    : context_(std::move(context)), id_(id) {}

asio::awaitable<BleResult<std::optional<PeripheralProperties>>> CbPeripheral::properties() {
  using Result = BleResult<std::optional<PeripheralProperties>>;
  return context_->on_queue<Result>(
      [id = id_](CentralState& state, auto reply) { reply(Result(state.properties(id))); });
}

asio::awaitable<BleResult<bool>> CbPeripheral::is_connected() {
  return context_->on_queue<BleResult<bool>>(
      [id = id_](CentralState& state, auto reply) { reply(BleResult<bool>(state.is_connected(id))); });
}

asio::awaitable<BleResult<void>> CbPeripheral::connect() {
  return context_->on_queue<BleResult<void>>(
      [id = id_](CentralState& state, auto reply) { state.connect(id, std::move(reply)); });
}

asio::awaitable<BleResult<void>> CbPeripheral::disconnect() {
  return context_->on_queue<BleResult<void>>(
      [id = id_](CentralState& state, auto reply) { state.disconnect(id, std::move(reply)); });
}

asio::awaitable<BleResult<void>> CbPeripheral::discover_services() {
  using Found = BleResult<std::vector<CharInfo>>;
  auto found = co_await context_->on_queue<Found>(
      [id = id_](CentralState& state, auto reply) { state.discover(id, std::move(reply)); });
  if (!found) co_return Unexpected<BleFailure>{std::move(found).error()};
  std::lock_guard lock(mutex_);
  characteristics_ = std::move(found).value();
  co_return BleResult<void>{};
}

std::vector<CharInfo> CbPeripheral::characteristics() {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

asio::awaitable<BleResult<std::vector<std::uint8_t>>> CbPeripheral::read(CharInfo info) {
  return context_->on_queue<BleResult<std::vector<std::uint8_t>>>(
      [id = id_, info = std::move(info)](CentralState& state, auto reply) { state.read(id, info, std::move(reply)); });
}

asio::awaitable<BleResult<void>> CbPeripheral::write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) {
  return context_->on_queue<BleResult<void>>(
      [id = id_, info = std::move(info), value = std::move(value), mode](CentralState& state, auto reply) {
        state.write(id, info, value, mode, std::move(reply));
      });
}

asio::awaitable<BleResult<void>> CbPeripheral::subscribe(CharInfo info) {
  return context_->on_queue<BleResult<void>>([id = id_, info = std::move(info)](CentralState& state, auto reply) {
    state.subscribe(id, info, std::move(reply));
  });
}

asio::awaitable<BleResult<NotificationStream>> CbPeripheral::notification_stream() {
  auto channel = std::make_shared<NotificationChannel>();
  // Registered before the stream is handed out, so no notification after this call is missed.
  co_await register_stream(channel);
  co_return NotificationStream(std::move(channel));
}

// Not a coroutine: g++ 12 destroys a lambda's captures twice when the lambda is a temporary of
// a co_await expression, which would release the channel once too often.
asio::awaitable<bool> CbPeripheral::register_stream(std::shared_ptr<NotificationChannel> channel) {
  return context_->on_queue<bool>([id = id_, channel = std::move(channel)](CentralState& state, auto reply) {
    state.open_stream(id, channel);
    reply(true);
  });
}

}  // namespace quorvin::corebluetooth
