#pragma once

#include <memory>

#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

// The port over Apple's CoreBluetooth framework (Apple platforms only): one CBCentralManager
// on a serial dispatch queue of its own, whose delegate and its peripherals' delegate forward
// every event to the port's delegate on that queue.
std::unique_ptr<CoreBluetoothPort> make_apple_corebluetooth_port();

}  // namespace quorvin::corebluetooth
