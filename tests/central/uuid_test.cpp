#include "central/uuid.h"

#include <gtest/gtest.h>

#include <compare>
#include <map>
#include <utility>

namespace quorvin {
namespace {

Uuid128 uuid(const char* text) { return parse_uuid(text).value(); }

// The CoreBluetooth central keys its subscriptions by (service, characteristic): the order must
// be total and agree with equality, and it goes byte by byte from the first, as the text reads.
TEST(Uuid128, OrdersByteByByteFromTheFirstAsItsTextReads) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001"},
      {"00000000-0000-0000-0000-0000000000ff", "00000001-0000-0000-0000-000000000000"},
      {"7fffffff-ffff-ffff-ffff-ffffffffffff", "80000000-0000-0000-0000-000000000000"},
      {"ae55be01-c0de-e5c1-b1e1-000000000001", "ae55be01-c0de-e5c1-b1e1-000000000002"},
      {"ae55be01-c0de-e5c1-b1e1-0000000000ff", "ae55be01-c0de-e5c1-b1e2-000000000000"},
  };
  for (const auto& [lower, higher] : cases) {
    EXPECT_EQ(uuid(lower) <=> uuid(higher), std::strong_ordering::less) << lower << " < " << higher;
    EXPECT_EQ(uuid(higher) <=> uuid(lower), std::strong_ordering::greater) << higher << " > " << lower;
    EXPECT_EQ(uuid(lower) <=> uuid(lower), std::strong_ordering::equal) << lower;
    EXPECT_NE(uuid(lower), uuid(higher));
  }
}

TEST(Uuid128, KeysAMapByServiceAndCharacteristic) {
  const Uuid128 service = uuid("ae55be01-c0de-e5c1-b1e1-000000000001");
  const Uuid128 first = uuid("ae55be01-c0de-e5c1-b1e1-000000000010");
  const Uuid128 second = uuid("ae55be01-c0de-e5c1-b1e1-000000001000");
  std::map<std::pair<Uuid128, Uuid128>, int> subscriptions{{{service, second}, 2}, {{service, first}, 1}};
  subscriptions[{service, uuid("AE55BE01-C0DE-E5C1-B1E1-000000000010")}] = 3;
  ASSERT_EQ(subscriptions.size(), 2u);
  EXPECT_EQ(subscriptions.begin()->first.second, first);
  EXPECT_EQ(subscriptions.begin()->second, 3);
}

}  // namespace
}  // namespace quorvin
