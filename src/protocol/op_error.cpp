#include "protocol/op_error.h"

namespace quorvin {

std::string_view error_code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::BadJson: return "bad-json";
    case ErrorCode::UnknownOp: return "unknown-op";
    case ErrorCode::MissingArg: return "missing-arg";
    case ErrorCode::UuidNotAllowed: return "uuid-not-allowed";
    case ErrorCode::BadBase64: return "bad-base64";
    case ErrorCode::NotConnected: return "not-connected";
    case ErrorCode::NoDevice: return "no-device";
    case ErrorCode::NoQuorvinService: return "no-quorvin-service";
    case ErrorCode::CharNotFound: return "char-not-found";
    case ErrorCode::BlePoweredOff: return "ble-powered-off";
    case ErrorCode::BlePermission: return "ble-permission";
    case ErrorCode::NotSupported: return "not-supported";
    case ErrorCode::TimedOut: return "timed-out";
    case ErrorCode::Internal: return "internal";
    case ErrorCode::CallerNotAllowed: return "caller-not-allowed";
  }
  return "internal";
}

}  // namespace quorvin
