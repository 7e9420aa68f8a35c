#pragma once

#include <ostream>

#include "central/ble_failure.h"

namespace quorvin {

// GoogleTest shows failures by kind, detail and timeout instead of raw bytes.
inline void PrintTo(const BleFailure& failure, std::ostream* out) {
  static constexpr const char* kinds[] = {"PermissionRefused",
                                          "DeviceUnknown",
                                          "PeripheralNotConnected",
                                          "UnexpectedEvent",
                                          "UnexpectedCharacteristic",
                                          "CharacteristicMissing",
                                          "Unsupported",
                                          "TimedOut",
                                          "BadUuid",
                                          "BadAddress",
                                          "RuntimeFailure",
                                          "OtherFailure"};
  *out << kinds[static_cast<int>(failure.kind)] << "(\"" << failure.detail << "\", " << failure.timeout.count()
       << "ns)";
}

}  // namespace quorvin
