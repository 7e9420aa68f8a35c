#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace quorvin {

// How a call of a Bluetooth central failed. Each platform sorts its own errors into these kinds
// once, where it receives them. Each kind has one row in BLE_FAILURE_KINDS below.
enum class BleFailureKind {
  PermissionRefused,
  DeviceUnknown,
  PeripheralNotConnected,
  UnexpectedEvent,
  UnexpectedCharacteristic,
  CharacteristicMissing,
  Unsupported,
  TimedOut,
  BadUuid,
  BadAddress,
  RuntimeFailure,
  OtherFailure,  // stays last: the table's size is checked against it
};

// What a failure of the kind carries besides its kind.
enum class BleFailureDetail {
  None,      // nothing
  Text,      // `detail`: the Bluetooth stack's or the parser's words
  Duration,  // `timeout`: how long the call waited
};

struct BleFailureKindRow {
  BleFailureKind kind;
  std::string_view name;  // the enumerator's own name, for logs and test failures
  BleFailureDetail carries;
};

// One row per kind, in the enum's order.
inline constexpr std::array<BleFailureKindRow, 12> BLE_FAILURE_KINDS{{
    {BleFailureKind::PermissionRefused, "PermissionRefused", BleFailureDetail::None},
    {BleFailureKind::DeviceUnknown, "DeviceUnknown", BleFailureDetail::None},
    {BleFailureKind::PeripheralNotConnected, "PeripheralNotConnected", BleFailureDetail::None},
    {BleFailureKind::UnexpectedEvent, "UnexpectedEvent", BleFailureDetail::None},
    {BleFailureKind::UnexpectedCharacteristic, "UnexpectedCharacteristic", BleFailureDetail::None},
    {BleFailureKind::CharacteristicMissing, "CharacteristicMissing", BleFailureDetail::None},
    {BleFailureKind::Unsupported, "Unsupported", BleFailureDetail::Text},  // what is not supported
    // `timeout`, and in `detail` what did not complete in time, when that is more than the call
    {BleFailureKind::TimedOut, "TimedOut", BleFailureDetail::Duration},
    {BleFailureKind::BadUuid, "BadUuid", BleFailureDetail::Text},                // the parser's text
    {BleFailureKind::BadAddress, "BadAddress", BleFailureDetail::Text},          // the parser's text
    {BleFailureKind::RuntimeFailure, "RuntimeFailure", BleFailureDetail::Text},  // the stack's text
    {BleFailureKind::OtherFailure, "OtherFailure", BleFailureDetail::Text},      // the whole text
}};

// Every kind has its row, at the kind's own index, so that a lookup is an index.
constexpr bool every_kind_has_its_row() {
  if (BLE_FAILURE_KINDS.size() != static_cast<std::size_t>(BleFailureKind::OtherFailure) + 1) return false;
  for (std::size_t i = 0; i < BLE_FAILURE_KINDS.size(); ++i) {
    if (static_cast<std::size_t>(BLE_FAILURE_KINDS[i].kind) != i) return false;
  }
  return true;
}
static_assert(every_kind_has_its_row());

constexpr const BleFailureKindRow& ble_failure_kind_row(BleFailureKind kind) {
  return BLE_FAILURE_KINDS[static_cast<std::size_t>(kind)];
}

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
