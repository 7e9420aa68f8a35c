#pragma once

#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "central/central.h"
#include "protocol/op_error.h"

namespace quorvin {

// The Quorvin service's characteristics of the connected phone, by lower-case UUID text.
using CharMap = std::unordered_map<std::string, CharInfo>;

struct ConnectResult {
  CharMap chars;
  NotificationStream stream;
};

// Brings the link up unless it already is, discovers the services, collects the
// characteristics of `service`, and opens the notification stream. A phone without any of
// them is disconnected again and refused.
asio::awaitable<OpResult<ConnectResult>> connect_and_discover(PeripheralHandle peripheral, Uuid128 service);

}  // namespace quorvin
