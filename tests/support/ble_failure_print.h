#pragma once

#include <ostream>

#include "central/ble_failure.h"

namespace quorvin {

// GoogleTest shows failures by kind, detail and timeout instead of raw bytes. Found by
// argument-dependent lookup: including this header is all a test needs.
inline void PrintTo(const BleFailure& failure, std::ostream* out) {
  *out << ble_failure_kind_row(failure.kind).name << "(\"" << failure.detail << "\", " << failure.timeout.count()
       << "ns)";
}

}  // namespace quorvin
