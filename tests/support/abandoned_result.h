#pragma once

#include <optional>
#include <type_traits>

#include "central/central.h"

namespace quorvin::testing_support {

// What a test's run of a central's operation yields when the runtime abandons it: the end of a
// notification stream, or a failure no central reports, so that a test sees it for what it is.
template <class T>
T abandoned() {
  if constexpr (std::is_same_v<T, std::optional<CharNotification>>) {
    return std::nullopt;
  } else {
    return T(ble_failure(BleFailureKind::OtherFailure, "the operation was abandoned"));
  }
}

}  // namespace quorvin::testing_support
