#pragma once

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "central/central.h"
#include "protocol/op_error.h"

namespace quorvin {

// One central call each on a characteristic of the connected phone, its failure mapped.
asio::awaitable<OpResult<std::vector<std::uint8_t>>> read_char(PeripheralHandle peripheral, CharInfo info);
asio::awaitable<OpResult<void>> write_char(PeripheralHandle peripheral, CharInfo info, std::vector<std::uint8_t> value,
                                           WriteMode mode);
asio::awaitable<OpResult<void>> subscribe_char(PeripheralHandle peripheral, CharInfo info);

}  // namespace quorvin
