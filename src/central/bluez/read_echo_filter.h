#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace quorvin::bluez {

// Tells a characteristic's notifications apart from the announcements of its reads.
//
// BlueZ keeps a read's result as the characteristic's cached Value and announces it with the
// same PropertiesChanged signal that carries a notification, to every client holding a
// StartNotify session. bluetoothd flushes that announcement before the read's reply; gdbus-style
// idle emission (and older BlueZ) sends it after. So a change that arrives while a read is in
// flight is held until the read ends, and the first change of a finished read's value within
// ECHO_WINDOW is taken for its late announcement. Everything else is a notification, in the
// order it came. Pure bookkeeping: the caller supplies the clock.
class ReadEchoFilter {
 public:
  using Value = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds ECHO_WINDOW{1};

  void begin_read();
  // The read ended with `value` (nothing when it failed). Returns the held changes that are
  // notifications, in the order they came.
  std::vector<Value> end_read(const std::optional<Value>& value, Clock::time_point now);
  // A change of Value. Returns it when it is a notification to deliver now; nothing when it
  // is held (a read is in flight) or is a read's announcement.
  std::optional<Value> on_change(Value value, Clock::time_point now);
  // Nothing held and nothing awaited: the filter may be dropped.
  bool idle() const { return reads_ == 0 && awaited_.empty(); }

 private:
  struct Awaited {
    Value value;
    Clock::time_point expires;
  };
  bool take_awaited(const Value& value, Clock::time_point now);

  int reads_ = 0;                // in flight
  std::vector<Value> held_;      // changes that came while a read was in flight
  std::deque<Awaited> awaited_;  // announcements of finished reads still to come, oldest first
};

}  // namespace quorvin::bluez
