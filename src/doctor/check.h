#pragma once

#include <string>
#include <vector>

namespace quorvin::doctor {

enum class CheckStatus {
  Ok,       // in place
  Note,     // worth knowing, changes nothing
  Warning,  // not what a browser launch needs, but not in its way either
  Problem,  // a browser launch, or Bluetooth behind it, fails because of this
};

// One finding: what was looked at, what was seen, and the one next step when it is not fine.
struct Check {
  std::string subject;  // e.g. "manifest /home/a/.mozilla/native-messaging-hosts/app.quorvin.ble_bridge.json"
  CheckStatus status = CheckStatus::Ok;
  std::string detail;
  std::string next_step;  // empty when there is nothing to do
};

using Checks = std::vector<Check>;

inline void append(Checks& into, Checks more) {
  for (Check& check : more) into.push_back(std::move(check));
}

}  // namespace quorvin::doctor
