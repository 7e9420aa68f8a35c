#pragma once

#include "central/central.h"

namespace quorvin {

// A central with no adapter: what a machine without Bluetooth offers.
class NoCentral final : public Central {
 public:
  asio::awaitable<BleResult<std::vector<AdapterHandle>>> adapters() override { co_return std::vector<AdapterHandle>{}; }
};

}  // namespace quorvin
