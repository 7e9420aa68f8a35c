#include "realble/connect.h"

#include "realble/failure_mapping.h"

namespace quorvin {

asio::awaitable<OpResult<ConnectResult>> connect_and_discover(PeripheralHandle peripheral, Uuid128 service) {
  // A failed state query is no answer: connecting finds out.
  const auto connected = co_await peripheral->is_connected();
  if (!connected || !*connected) {
    auto linked = co_await peripheral->connect();
    if (!linked) co_return Unexpected<OpError>{map_ble_failure(linked.error())};
  }

  auto discovered = co_await peripheral->discover_services();
  if (!discovered) co_return Unexpected<OpError>{map_ble_failure(discovered.error())};

  CharMap chars;
  for (auto& info : peripheral->characteristics()) {
    if (info.service_uuid != service) continue;
    // The last of two characteristics with one UUID wins.
    chars.insert_or_assign(uuid_text(info.uuid), std::move(info));
  }
  if (chars.empty()) {
    (void)co_await peripheral->disconnect();
    co_return Unexpected<OpError>{no_quorvin_service_failure()};
  }

  auto stream = co_await peripheral->notification_stream();
  if (!stream) co_return Unexpected<OpError>{map_ble_failure(stream.error())};
  co_return ConnectResult{std::move(chars), std::move(*stream)};
}

}  // namespace quorvin
