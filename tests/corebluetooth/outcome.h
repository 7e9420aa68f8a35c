#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "central/ble_failure.h"
#include "central/corebluetooth/queue_work.h"

namespace quorvin::testing_support {

inline std::optional<BleFailure> failure(BleFailureKind kind, std::string detail = {}) {
  return BleFailure{kind, std::move(detail), {}};
}
inline std::optional<BleFailure> timed_out(std::chrono::nanoseconds waited) {
  return BleFailure{BleFailureKind::TimedOut, {}, waited};
}

// The answers calls got, in order, as a test compares them: nothing for a success, else the
// failure. How many there are shows a call still waiting, or one answered twice.
using Taken = std::vector<std::optional<BleFailure>>;
inline const Taken NO_ANSWER{};
inline const Taken ONE_SUCCESS{std::nullopt};

template <class U>
std::optional<BleFailure> failure_of(const BleResult<U>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Where the answers of calls of one kind land.
template <class T>
class Answers {
 public:
  corebluetooth::Reply<T> reply() {
    return [this](BleResult<T> result) { answers_.push_back(failure_of(result)); };
  }
  // The answers since the last look.
  Taken taken() { return std::exchange(answers_, {}); }

 private:
  Taken answers_;
};

}  // namespace quorvin::testing_support
