#include "central/bluez/pairing_failure.h"

#include <string>
#include <string_view>

#include "central/pairing_texts.h"

namespace quorvin::bluez {
namespace {

constexpr std::string_view BEARER_LOST = "Operation failed with ATT error: 0x0e";
constexpr std::string_view CONNECT_ABORTED = "le-connection-abort-by-local";

BleFailure other(std::string_view text) { return BleFailure{BleFailureKind::OtherFailure, std::string(text), {}}; }

}  // namespace

bool lost_with_its_bearer(const BleFailure& failure) {
  return failure.kind == BleFailureKind::RuntimeFailure && failure.detail == BEARER_LOST;
}

std::optional<BleFailure> pairing_failure_of_gatt_call(const BleFailure& failure, const GattCallAftermath& aftermath,
                                                       std::chrono::nanoseconds step_limit) {
  if (!lost_with_its_bearer(failure) || !aftermath.link_went_down) return std::nullopt;
  if (aftermath.paired) return other(PAIRING_NEEDS_CODE_TEXT);
  if (aftermath.waited >= step_limit) {
    return BleFailure{BleFailureKind::TimedOut, std::string(PAIRING_TIMED_OUT_TEXT), aftermath.waited};
  }
  return other(PAIRING_REFUSED_TEXT);
}

bool connection_aborted(const BleFailure& failure) {
  return failure.kind == BleFailureKind::RuntimeFailure && failure.detail == CONNECT_ABORTED;
}

std::optional<BleFailure> pairing_failure_of_connect(const BleFailure& failure, bool paired, bool link_came_up) {
  if (!connection_aborted(failure) || !paired || !link_came_up) return std::nullopt;
  return other(PAIRING_FORGOTTEN_TEXT);
}

}  // namespace quorvin::bluez
