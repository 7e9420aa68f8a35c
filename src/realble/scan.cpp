#include "realble/scan.h"

#include <algorithm>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "realble/failure_mapping.h"

namespace quorvin {

asio::awaitable<OpResult<std::vector<FoundDevice>>> scan_for_service(AdapterHandle adapter, Uuid128 service,
                                                                     std::chrono::nanoseconds window) {
  auto started = co_await adapter->start_discovery(std::vector<Uuid128>(1, service));
  if (!started) co_return Unexpected<OpError>{map_ble_failure(started.error())};

  // The central gathers advertisements by itself meanwhile.
  asio::steady_timer timer(co_await asio::this_coro::executor, window);
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  auto known = co_await adapter->known_peripherals();
  // Discovery stops on every way out: left running, it would hold the radio, and a stack that
  // allows one discovery per client would refuse the next scan. A scan that still heard its
  // peripherals is a success even if discovery does not stop.
  (void)co_await adapter->stop_discovery();
  if (!known) co_return Unexpected<OpError>{map_ble_failure(known.error())};

  std::vector<FoundDevice> found;
  for (auto& peripheral : *known) {
    auto properties = co_await peripheral->properties();
    if (!properties || !properties->has_value()) continue;
    const auto& services = (*properties)->services;
    if (std::find(services.begin(), services.end(), service) == services.end()) continue;
    std::optional<std::int32_t> rssi;
    if ((*properties)->rssi) rssi = *(*properties)->rssi;
    found.push_back(FoundDevice{peripheral->id_text(), (*properties)->name, rssi, std::move(peripheral)});
  }
  co_return found;
}

}  // namespace quorvin
