#include "realble/failure_mapping.h"

#include <cstdint>

#include "protocol/allowlist.h"

namespace quorvin {
namespace {

// The whole units, then the fraction with its trailing zeros removed.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int fraction_digits) {
  std::string text = std::to_string(whole);
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  digits.insert(0, static_cast<std::size_t>(fraction_digits) - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + "." + digits;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto total = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  const std::uint64_t seconds = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  if (seconds > 0) return with_fraction(seconds, nanos, 9) + "s";
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3) + "\u00b5s";
  return std::to_string(nanos) + "ns";
}

OpError map_ble_failure(const BleFailure& failure) {
  switch (failure.kind) {
    case BleFailureKind::PermissionRefused: return {ErrorCode::BlePermission, "Permission denied"};
    case BleFailureKind::DeviceUnknown: return {ErrorCode::NoDevice, "Device not found"};
    case BleFailureKind::PeripheralNotConnected: return {ErrorCode::NotConnected, "Not connected"};
    case BleFailureKind::UnexpectedEvent: return {ErrorCode::Internal, "Unexpected callback"};
    case BleFailureKind::UnexpectedCharacteristic: return {ErrorCode::Internal, "Unexpected characteristic"};
    case BleFailureKind::CharacteristicMissing: return {ErrorCode::Internal, "No such characteristic"};
    case BleFailureKind::Unsupported:
      return {ErrorCode::NotSupported, "The operation is not supported: " + failure.detail};
    case BleFailureKind::TimedOut: {
      // A time-out may say what did not complete in time (a pairing), after the duration.
      std::string text = "Timed out after " + duration_text(failure.timeout);
      if (!failure.detail.empty()) text += ": " + failure.detail;
      return {ErrorCode::TimedOut, std::move(text)};
    }
    case BleFailureKind::BadUuid: return {ErrorCode::Internal, "Error parsing UUID: " + failure.detail};
    case BleFailureKind::BadAddress: return {ErrorCode::Internal, "Invalid Bluetooth address: " + failure.detail};
    case BleFailureKind::RuntimeFailure: return {ErrorCode::Internal, "Runtime Error: " + failure.detail};
    case BleFailureKind::OtherFailure: break;
  }
  return {ErrorCode::Internal, failure.detail};
}

OpError no_adapter_failure() { return {ErrorCode::BlePoweredOff, "no Bluetooth adapter"}; }

OpError no_quorvin_service_failure() {
  return {ErrorCode::NoQuorvinService, "peripheral does not publish the Quorvin service"};
}

OpError char_not_found_failure(std::string_view lower_case_uuid) {
  return {ErrorCode::CharNotFound, "characteristic " + std::string(lower_case_uuid) + " not found"};
}

OpResult<Uuid128> parse_service_uuid_text(std::string_view text) {
  auto parsed = parse_uuid(text);
  if (!parsed) {
    return op_failure(ErrorCode::Internal, "bad uuid " + std::string(text) + ": " + parsed.error());
  }
  return *parsed;
}

OpResult<Uuid128> parse_service_uuid() { return parse_service_uuid_text(SERVICE_UUID); }

}  // namespace quorvin
