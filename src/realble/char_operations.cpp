#include "realble/char_operations.h"

#include "realble/failure_mapping.h"

namespace quorvin {

asio::awaitable<OpResult<std::vector<std::uint8_t>>> read_char(PeripheralHandle peripheral, CharInfo info) {
  auto value = co_await peripheral->read(std::move(info));
  if (!value) co_return Unexpected<OpError>{map_ble_failure(value.error())};
  co_return std::move(*value);
}

asio::awaitable<OpResult<void>> write_char(PeripheralHandle peripheral, CharInfo info, std::vector<std::uint8_t> value,
                                           WriteMode mode) {
  // The central sends a command to a characteristic that takes none as a request, so no
  // property check here.
  auto written = co_await peripheral->write(std::move(info), std::move(value), mode);
  if (!written) co_return Unexpected<OpError>{map_ble_failure(written.error())};
  co_return OpResult<void>{};
}

asio::awaitable<OpResult<void>> subscribe_char(PeripheralHandle peripheral, CharInfo info) {
  auto subscribed = co_await peripheral->subscribe(std::move(info));
  if (!subscribed) co_return Unexpected<OpError>{map_ble_failure(subscribed.error())};
  co_return OpResult<void>{};
}

}  // namespace quorvin
