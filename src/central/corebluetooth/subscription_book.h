#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

// This central's subscriptions on one peripheral, by (service UUID, characteristic UUID): the
// object each is on now, and whether the phone confirmed notifications there. Service Changed
// takes objects away and discovery brings new ones for the same UUIDs, so a subscription
// outlives its object and is turned back on on the next. Queue only.
class SubscriptionBook {
 public:
  using Key = std::pair<Uuid128, Uuid128>;

  // Whether subscribe() may answer at once: the phone confirmed notifications on this very
  // object. One being turned back on, or refused, is asked for again.
  bool confirmed(const Key& key, ObjectHandle object) const;
  // Whether a value of `object` is a notification for the stream.
  bool delivers(const Key& key, ObjectHandle object) const;
  // The phone answered a change of notification state the central asked for on `object`:
  // `accepted` when notifications are on now, else whether it still `notifying` there.
  void answered(const Key& key, ObjectHandle object, bool accepted, bool notifying);
  // Service Changed took these objects: their subscriptions wait for a successor.
  void objects_gone(const std::vector<ObjectHandle>& objects);
  // The subscriptions without an object, each with the successor `find` names, claimed now
  // (the phone's answer confirms or gives it up): the objects to turn notifications on for.
  std::vector<ObjectHandle> claim_successors(const std::function<std::optional<ObjectHandle>(const Key&)>& find);
  void clear() { subscriptions_.clear(); }

 private:
  struct Subscription {
    std::optional<ObjectHandle> object;
    bool enabled = false;
  };
  std::map<Key, Subscription> subscriptions_;
};

}  // namespace quorvin::corebluetooth
