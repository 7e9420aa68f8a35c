// float_text against std::to_chars, which gives the same texts wherever a standard library has
// it: on the values where shortest digits go wrong most easily, and on random doubles.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "protocol/json/value_text.h"
#include "support/float_text_reference.h"

namespace quorvin {
namespace {

#if defined(QUORVIN_HAS_FLOAT_TO_CHARS)

using testing_support::reference_float_text;

// Compares every value and names the first few that differ, by their bits.
::testing::AssertionResult agree_on(const std::vector<double>& values) {
  std::size_t differing = 0;
  std::string examples;
  for (const double value : values) {
    const std::string ours = float_text(value);
    const std::string theirs = reference_float_text(value);
    if (ours == theirs) continue;
    if (++differing <= 8) {
      char bits[32];
      std::snprintf(bits, sizeof bits, "%016" PRIx64, std::bit_cast<std::uint64_t>(value));
      examples += "\n  bits " + std::string(bits) + ": " + ours + " instead of " + theirs;
    }
  }
  if (differing == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differing << " of " << values.size() << " values differ:" << examples;
}

// A value and the doubles right beside it.
void add_with_neighbours(std::vector<double>& values, double value) {
  values.push_back(value);
  values.push_back(std::nextafter(value, 0.0));
  values.push_back(std::nextafter(value, HUGE_VAL));
}

// Every power of two: there the gap to the double below is half the gap above, and the decimal
// nearest to the value may not read back while one farther above does.
TEST(FloatTextAgainstToChars, AgreesAtEveryPowerOfTwoAndTen) {
  std::vector<double> values;
  for (int exponent = -1074; exponent <= 1023; ++exponent) add_with_neighbours(values, std::ldexp(1.0, exponent));
  for (int exponent = -323; exponent <= 308; ++exponent) {
    add_with_neighbours(values, std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr));
  }
  EXPECT_TRUE(agree_on(values));
}

TEST(FloatTextAgainstToChars, AgreesAtTheEndsOfTheRangeAndOfExactIntegers) {
  std::vector<double> values{DBL_MAX,  DBL_MIN,       DBL_TRUE_MIN, std::nextafter(DBL_MIN, 0.0),
                             -DBL_MAX, -DBL_TRUE_MIN, 0.0,          -0.0};
  // Where integers stop being exact (2^53), and where 64-bit integers end.
  for (const double around : {9007199254740992.0, 18446744073709551616.0, 9223372036854775808.0}) {
    double below = around;
    double above = around;
    for (int step = 0; step < 2000; ++step) {
      values.push_back(below = std::nextafter(below, 0.0));
      values.push_back(above = std::nextafter(above, HUGE_VAL));
    }
  }
  for (std::uint64_t subnormal = 1; subnormal < 5000; ++subnormal) values.push_back(std::bit_cast<double>(subnormal));
  EXPECT_TRUE(agree_on(values));
}

// A power of two plus a small one has a decimal expansion ending in 5 right past its shortest
// length: two decimals of that length may then read back, equally near, and the even one is
// meant.
TEST(FloatTextAgainstToChars, AgreesWhereTwoShortestDecimalsAreEquallyNear) {
  std::vector<double> values;
  for (int scale = -60; scale <= 70; ++scale) {
    for (int fraction = 1; fraction <= 52; ++fraction) {
      for (const double odd : {1.0, 3.0, 5.0, 7.0}) {
        values.push_back(std::ldexp(1.0 + std::ldexp(odd, -fraction), scale));
      }
    }
  }
  EXPECT_TRUE(agree_on(values));
}

// Decimals of 15 to 17 digits read into doubles: 15 always come back, 17 always suffice, and
// 16 sometimes do.
TEST(FloatTextAgainstToChars, AgreesOnDoublesReadFromLongDecimals) {
  std::mt19937_64 random(15161718);
  std::uniform_int_distribution<int> exponent(-330, 310);
  std::vector<double> values;
  for (int digits = 15; digits <= 17; ++digits) {
    std::uniform_int_distribution<std::uint64_t> significand(1, 99999999999999999u / (digits == 17   ? 1
                                                                                      : digits == 16 ? 10
                                                                                                     : 100));
    for (int k = 0; k < 40'000; ++k) {
      const std::string text = std::to_string(significand(random)) + "e" + std::to_string(exponent(random));
      const double value = std::strtod(text.c_str(), nullptr);
      if (std::isfinite(value)) values.push_back(k % 2 ? value : -value);
    }
  }
  EXPECT_TRUE(agree_on(values));
}

// Where the digits are worked out in 128-bit integers rather than by printf (from 2^-20 to 2^53),
// and on either side of it.
TEST(FloatTextAgainstToChars, AgreesOnRandomDoublesInAndAroundTheExactRange) {
  std::mt19937_64 random(53);
  std::uniform_int_distribution<int> exponent(-30, 60);
  std::vector<double> values;
  for (int k = 0; k < 300'000; ++k) {
    const double significand = 1.0 + std::ldexp(static_cast<double>(random() >> 12), -52);
    values.push_back(std::ldexp(significand, exponent(random)));
  }
  EXPECT_TRUE(agree_on(values));
}

// The fuzz stage (fuzz_float_text) goes on with millions more, guided by coverage.
TEST(FloatTextAgainstToChars, AgreesOnRandomBitPatterns) {
  std::mt19937_64 random(20240613);
  std::vector<double> values;
  constexpr std::size_t kCount = 200'000;
  values.reserve(kCount);
  while (values.size() < kCount) {
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) values.push_back(value);
  }
  EXPECT_TRUE(agree_on(values));
}

#else

TEST(FloatTextAgainstToChars, NeedsAFloatingPointToChars) {
  GTEST_SKIP() << "this standard library has no floating-point std::to_chars to compare with";
}

#endif

}  // namespace
}  // namespace quorvin
