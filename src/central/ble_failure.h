#pragma once

#include <chrono>
#include <string>

#include "common/expected.h"

namespace quorvin {

// How a call of a Bluetooth central failed. Each platform sorts its own errors into these kinds
// once, where it receives them.
enum class BleFailureKind {
  PermissionRefused,
  DeviceUnknown,
  PeripheralNotConnected,
  UnexpectedEvent,
  UnexpectedCharacteristic,
  CharacteristicMissing,
  Unsupported,     // detail: what is not supported
  TimedOut,        // timeout: how long the call waited
  BadUuid,         // detail: the parser's text
  BadAddress,      // detail: the parser's text
  RuntimeFailure,  // detail: the Bluetooth stack's text
  OtherFailure,    // detail: the whole text
};

struct BleFailure {
  BleFailureKind kind = BleFailureKind::OtherFailure;
  std::string detail;
  std::chrono::nanoseconds timeout{0};

  friend bool operator==(const BleFailure&, const BleFailure&) = default;
};

template <class T>
using BleResult = Expected<T, BleFailure>;

inline Unexpected<BleFailure> ble_failure(BleFailureKind kind, std::string detail = {}) {
  return Unexpected<BleFailure>{BleFailure{kind, std::move(detail), {}}};
}

inline Unexpected<BleFailure> ble_timeout(std::chrono::nanoseconds waited) {
  return Unexpected<BleFailure>{BleFailure{BleFailureKind::TimedOut, {}, waited}};
}

}  // namespace quorvin
