#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace quorvin {

// Every code the bridge can put into an answer's "code" member.
enum class ErrorCode {
  BadJson,
  UnknownOp,
  MissingArg,
  UuidNotAllowed,
  BadBase64,
  NotConnected,
  NoDevice,
  NoQuorvinService,
  CharNotFound,
  BlePoweredOff,
  BlePermission,
  NotSupported,
  TimedOut,
  Internal,
  CallerNotAllowed,
};

std::string_view error_code_text(ErrorCode code);

struct OpError {
  ErrorCode code;
  std::string text;

  friend bool operator==(const OpError&, const OpError&) = default;
};

template <class T>
using OpResult = Expected<T, OpError>;

inline Unexpected<OpError> op_failure(ErrorCode code, std::string text) {
  return Unexpected<OpError>{OpError{code, std::move(text)}};
}

}  // namespace quorvin
