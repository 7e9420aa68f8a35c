#include "main/mock_failure_setting.h"

#include <array>
#include <chrono>
#include <initializer_list>

#include "realble/failure_mapping.h"

namespace quorvin {
namespace {

enum class MockOperation { Scan, Connect, Subscribe, Read, Write };
constexpr std::array<std::string_view, 5> kOperationNames = {"scan", "connect", "subscribe", "read", "write"};

constexpr unsigned bit(MockOperation op) { return 1u << static_cast<unsigned>(op); }
constexpr unsigned kCharacteristicOperations =
    bit(MockOperation::Subscribe) | bit(MockOperation::Read) | bit(MockOperation::Write);
constexpr unsigned kEveryOperation = bit(MockOperation::Scan) | bit(MockOperation::Connect) | kCharacteristicOperations;

// Each code the real backend answers with a Bluetooth failure or a refusal of its own, and the
// operations it can answer it for.
struct CodeRow {
  ErrorCode code;
  unsigned operations;
};
constexpr CodeRow kCodes[] = {
    {ErrorCode::NoDevice, bit(MockOperation::Connect)},
    {ErrorCode::NotConnected, kCharacteristicOperations},
    {ErrorCode::CharNotFound, kCharacteristicOperations},
    {ErrorCode::NoQuorvinService, bit(MockOperation::Connect)},
    {ErrorCode::BlePermission, kEveryOperation},
    {ErrorCode::BlePoweredOff, bit(MockOperation::Scan)},
    {ErrorCode::NotSupported, kCharacteristicOperations},
    {ErrorCode::TimedOut, kEveryOperation},
    {ErrorCode::Internal, kEveryOperation},
};

// bluetoothd's words where the real text carries the system's: ATT errors 0x02 and 0x03 for a
// read or write the characteristic never allows, and NotSupported for notifications.
std::string unsupported_detail(MockOperation op) {
  if (op == MockOperation::Read) return "Read not permitted";
  if (op == MockOperation::Write) return "Write not permitted";
  return "Operation is not supported";
}

// Every adapter switched off for a scan; a phone that never answered the connection; a
// characteristic that needs pairing.
std::string runtime_detail(MockOperation op) {
  if (op == MockOperation::Scan) return "Resource Not Ready";
  if (op == MockOperation::Connect) return "le-connection-abort-by-local";
  return "Not paired";
}

// How long BlueZ calls wait for the phone: D-Bus's default for a scan's calls, longer for a
// connection, and longer still for the characteristic calls, which may pair first.
std::chrono::seconds call_timeout(MockOperation op) {
  switch (op) {
    case MockOperation::Scan: return std::chrono::seconds(25);
    case MockOperation::Connect: return std::chrono::seconds(30);
    default: return std::chrono::seconds(65);
  }
}

OpError mapped(BleFailureKind kind, std::string detail = {}, std::chrono::nanoseconds timeout = {}) {
  return map_ble_failure(BleFailure{kind, std::move(detail), timeout});
}

// The real backend's answer, through the same wording it uses.
OpError real_answer(ErrorCode code, MockOperation op, std::string_view uuid) {
  switch (code) {
    case ErrorCode::NoDevice: return mapped(BleFailureKind::DeviceUnknown);
    case ErrorCode::NotConnected: return mapped(BleFailureKind::PeripheralNotConnected);
    case ErrorCode::CharNotFound: return char_not_found_failure(uuid);
    case ErrorCode::NoQuorvinService: return no_quorvin_service_failure();
    case ErrorCode::BlePermission: return mapped(BleFailureKind::PermissionRefused);
    case ErrorCode::BlePoweredOff: return no_adapter_failure();
    case ErrorCode::NotSupported: return mapped(BleFailureKind::Unsupported, unsupported_detail(op));
    case ErrorCode::TimedOut: return mapped(BleFailureKind::TimedOut, {}, call_timeout(op));
    default: return mapped(BleFailureKind::RuntimeFailure, runtime_detail(op));
  }
}

// Joins texts into one; GCC 12 warns falsely about `"'" + std::string(...)`.
std::string text_of(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

MockFailures::Failure& failure_of(MockFailures& failures, MockOperation op) {
  switch (op) {
    case MockOperation::Scan: return failures.scan;
    case MockOperation::Connect: return failures.connect;
    case MockOperation::Subscribe: return failures.subscribe;
    case MockOperation::Read: return failures.read;
    case MockOperation::Write: break;
  }
  return failures.write;
}

}  // namespace

Expected<MockFailures, std::string> parse_mock_failures(std::string_view setting) {
  MockFailures failures;
  if (setting.empty()) return failures;
  for (bool last = false; !last;) {
    const std::size_t comma = setting.find(',');
    last = comma == std::string_view::npos;
    const std::string_view pair = setting.substr(0, comma);
    setting.remove_prefix(last ? setting.size() : comma + 1);

    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return unexpected(text_of({"'", pair, "' is not operation=code"}));
    const std::string_view op_name = pair.substr(0, equals);
    const std::string_view code_name = pair.substr(equals + 1);

    std::size_t op_index = 0;
    while (op_index < kOperationNames.size() && kOperationNames[op_index] != op_name) ++op_index;
    if (op_index == kOperationNames.size()) {
      return unexpected(
          text_of({"unknown operation '", op_name, "' (scan, connect, subscribe, read and write can fail)"}));
    }
    const auto op = static_cast<MockOperation>(op_index);
    const CodeRow* row = nullptr;
    for (const CodeRow& candidate : kCodes) {
      if (error_code_text(candidate.code) == code_name) row = &candidate;
    }
    if (row == nullptr) return unexpected(text_of({"unknown code '", code_name, "'"}));
    if ((row->operations & bit(op)) == 0) {
      return unexpected(text_of({"the real mode never answers ", op_name, " with ", code_name}));
    }
    MockFailures::Failure& failure = failure_of(failures, op);
    if (failure) return unexpected(text_of({op_name, " is named twice"}));
    failure = [code = row->code, op](std::string_view uuid) { return real_answer(code, op, uuid); };
    if (row->code == ErrorCode::BlePoweredOff) failures.powered = false;
  }
  return failures;
}

}  // namespace quorvin
