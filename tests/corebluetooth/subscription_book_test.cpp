// This central's subscriptions on one peripheral, through Service Changed and the phone's
// refusals.
#include "central/corebluetooth/subscription_book.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvin::corebluetooth {
namespace {

const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
const SubscriptionBook::Key REPLY{SERVICE, parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value()};
const SubscriptionBook::Key EVENT{SERVICE, parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c3").value()};

// Discovery found `object` for REPLY and nothing else.
std::function<std::optional<ObjectHandle>(const SubscriptionBook::Key&)> found(ObjectHandle object) {
  return [object](const SubscriptionBook::Key& key) {
    return key == REPLY ? std::optional<ObjectHandle>(object) : std::nullopt;
  };
}

TEST(SubscriptionBook, OnlyWhatThePhoneConfirmedCountsAsOnAndOnlyOnItsObject) {
  SubscriptionBook book;
  EXPECT_FALSE(book.confirmed(REPLY, 5));
  EXPECT_FALSE(book.delivers(REPLY, 5));
  book.answered(REPLY, 5, true, true);
  EXPECT_TRUE(book.confirmed(REPLY, 5));
  EXPECT_TRUE(book.delivers(REPLY, 5));
  EXPECT_FALSE(book.confirmed(REPLY, 6));
  EXPECT_FALSE(book.delivers(REPLY, 6));
  EXPECT_FALSE(book.delivers(EVENT, 5));
  book.clear();
  EXPECT_FALSE(book.delivers(REPLY, 5));
}

TEST(SubscriptionBook, ARefusedFirstSubscribeBooksNothing) {
  SubscriptionBook book;
  book.answered(REPLY, 5, false, false);
  EXPECT_FALSE(book.delivers(REPLY, 5));
  EXPECT_TRUE(book.claim_successors(found(5)).empty()) << "nothing to turn back on";
}

TEST(SubscriptionBook, ASubscriptionOutlivesItsObjectAndIsClaimedOnItsSuccessor) {
  SubscriptionBook book;
  book.answered(REPLY, 5, true, true);
  book.answered(EVENT, 7, true, true);
  book.objects_gone({5});
  EXPECT_FALSE(book.delivers(REPLY, 5));
  EXPECT_TRUE(book.confirmed(EVENT, 7)) << "another object's subscription stays";
  EXPECT_EQ(book.claim_successors(found(9)), std::vector<ObjectHandle>{9});
  EXPECT_TRUE(book.delivers(REPLY, 9));
  EXPECT_FALSE(book.confirmed(REPLY, 9)) << "claimed, not yet confirmed: a subscribe asks again";
  EXPECT_TRUE(book.claim_successors(found(9)).empty()) << "claimed once";
  book.answered(REPLY, 9, true, true);
  EXPECT_TRUE(book.confirmed(REPLY, 9));
}

// The phone may refuse to turn notifications back on: the subscription waits for a later
// subscribe or the next discovery, and no value of it is pushed meanwhile.
TEST(SubscriptionBook, ARefusalWhereNotificationsWereOnGivesTheObjectUp) {
  SubscriptionBook book;
  book.answered(REPLY, 5, true, true);
  book.objects_gone({5});
  book.claim_successors(found(9));
  book.answered(REPLY, 9, false, false);
  EXPECT_FALSE(book.delivers(REPLY, 9));
  EXPECT_EQ(book.claim_successors(found(9)), std::vector<ObjectHandle>{9}) << "the next discovery tries again";
  // A refusal that leaves notifications on (an error, but notifying) changes nothing.
  book.answered(REPLY, 9, false, true);
  EXPECT_TRUE(book.delivers(REPLY, 9));
  // Nor does a refusal on another object.
  book.answered(REPLY, 8, false, false);
  EXPECT_TRUE(book.delivers(REPLY, 9));
}

}  // namespace
}  // namespace quorvin::corebluetooth
