#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "central/ble_failure.h"

namespace quorvin::corebluetooth {

// What the central's parts hand each other on the port's queue.

// The answer to one call, made on the queue; it hands the result to the awaiting coroutine's
// executor. An empty Reply stands for a request the central made for itself: nobody waits.
template <class T>
using Reply = std::function<void(BleResult<T>)>;
using Bytes = std::vector<std::uint8_t>;

// Runs the task on the queue once the delay has passed (CoreBluetoothPort::post_after).
using Timer = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

// Names one call of the central's caller, or one request the central made, so that its limit
// can find it again. Never reused.
using CallId = std::uint64_t;

}  // namespace quorvin::corebluetooth
