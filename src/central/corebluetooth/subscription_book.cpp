#include "central/corebluetooth/subscription_book.h"

#include <algorithm>

namespace quorvin::corebluetooth {

bool SubscriptionBook::confirmed(const Key& key, ObjectHandle object) const {
  const auto found = subscriptions_.find(key);
  return found != subscriptions_.end() && found->second.object == object && found->second.enabled;
}

bool SubscriptionBook::delivers(const Key& key, ObjectHandle object) const {
  const auto found = subscriptions_.find(key);
  return found != subscriptions_.end() && found->second.object == object;
}

void SubscriptionBook::answered(const Key& key, ObjectHandle object, bool accepted, bool notifying) {
  if (accepted) {
    subscriptions_[key] = {object, true};
    return;
  }
  // Refused where it was on or being turned back on: it waits for a later subscribe or the next
  // discovery, and no value of it is pushed meanwhile. A refusal of a first subscribe books
  // nothing.
  const auto found = subscriptions_.find(key);
  if (found != subscriptions_.end() && found->second.object == object && !notifying) found->second = {};
}

void SubscriptionBook::objects_gone(const std::vector<ObjectHandle>& objects) {
  for (auto& [key, subscription] : subscriptions_) {
    if (subscription.object && std::find(objects.begin(), objects.end(), *subscription.object) != objects.end()) {
      subscription = {};
    }
  }
}

std::vector<ObjectHandle> SubscriptionBook::claim_successors(
    const std::function<std::optional<ObjectHandle>(const Key&)>& find) {
  std::vector<ObjectHandle> claimed;
  for (auto& [key, subscription] : subscriptions_) {
    if (subscription.object) continue;
    const auto successor = find(key);
    if (!successor) continue;
    subscription = {*successor, false};
    claimed.push_back(*successor);
  }
  return claimed;
}

}  // namespace quorvin::corebluetooth
