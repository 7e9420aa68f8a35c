#include "central/bluez/read_echo_filter.h"

#include <algorithm>
#include <utility>

namespace quorvin::bluez {

void ReadEchoFilter::begin_read() { ++reads_; }

bool ReadEchoFilter::take_awaited(const Value& value, Clock::time_point now) {
  while (!awaited_.empty() && awaited_.front().expires <= now) awaited_.pop_front();
  const auto match = std::find_if(awaited_.begin(), awaited_.end(),
                                  [&value](const Awaited& awaited) { return awaited.value == value; });
  if (match == awaited_.end()) return false;
  awaited_.erase(match);
  return true;
}

std::vector<ReadEchoFilter::Value> ReadEchoFilter::end_read(const std::optional<Value>& value, Clock::time_point now) {
  if (reads_ > 0) --reads_;
  std::vector<Value> held = std::move(held_);
  held_.clear();
  // What came during the read: late announcements of earlier reads, this read's own when it
  // was flushed before the reply, and notifications.
  std::vector<Value> notifications;
  bool announced = false;
  for (auto& change : held) {
    if (take_awaited(change, now)) continue;
    if (value && !announced && change == *value) {
      announced = true;
      continue;
    }
    notifications.push_back(std::move(change));
  }
  if (value && !announced) awaited_.push_back(Awaited{*value, now + ECHO_WINDOW});
  return notifications;
}

std::optional<ReadEchoFilter::Value> ReadEchoFilter::on_change(Value value, Clock::time_point now) {
  if (reads_ > 0) {
    held_.push_back(std::move(value));
    return std::nullopt;
  }
  // A notification may overtake an announcement, so a different value leaves it awaited.
  if (take_awaited(value, now)) return std::nullopt;
  return value;
}

}  // namespace quorvin::bluez
