#include "protocol/json/number.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "protocol/json/value_text.h"

namespace quorvin {
namespace {

// Exactly rounded powers of ten, so that a number is computed the same way on every platform.
constexpr double kPow10[] = {
#include "protocol/json/pow10_table.inc"
};
constexpr double kLargestPow10 = 1e308;
constexpr std::int32_t kLargestPow10Exponent = 308;
static_assert(std::size(kPow10) == kLargestPow10Exponent + 1 && kPow10[kLargestPow10Exponent] == kLargestPow10);

// a * 10 + digit would not fit.
template <class T>
bool grows_past(T a, T digit, T max) {
  return a > (max - digit) / 10;
}

// The steps of one number, each at the cursor's byte.
class NumberReader {
 public:
  NumberReader(JsonCursor& cursor, bool positive) : c_(cursor), positive_(positive) {}

  bool read(JsonNumber& out) {
    if (c_.at_end()) return c_.fail("EOF while parsing a value");
    const unsigned char c = c_.take();
    if (c == '0') {
      if (is_ascii_digit(c_.peek())) return c_.fail_peek("invalid number");
      return finish(0, out);
    }
    if (c < '1' || c > '9') return c_.fail("invalid number");
    std::uint64_t significand = c - '0';
    for (;;) {
      const int p = c_.peek();
      if (!is_ascii_digit(p)) return finish(significand, out);
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (grows_past<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        out.kind = JsonNumber::Kind::Float;
        return read_long_integer(significand, out.float_value);
      }
      c_.advance();
      significand = significand * 10 + digit;
    }
  }

 private:
  bool finish(std::uint64_t significand, JsonNumber& out) {
    const int p = c_.peek();
    if (p == '.' || p == 'e' || p == 'E') {
      out.kind = JsonNumber::Kind::Float;
      return p == '.' ? read_fraction(significand, 0, out.float_value) : read_exponent(significand, 0, out.float_value);
    }
    if (positive_) {
      out.kind = JsonNumber::Kind::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    const auto negated = static_cast<std::int64_t>(~significand + 1);
    // -0 and magnitudes beyond the signed range are floating point.
    if (negated >= 0) {
      out.kind = JsonNumber::Kind::Float;
      out.float_value = -static_cast<double>(significand);
    } else {
      out.kind = JsonNumber::Kind::Signed;
      out.signed_value = negated;
    }
    return true;
  }

  // Digits beyond 64 bits only scale the value.
  bool read_long_integer(std::uint64_t significand, double& out) {
    std::int32_t exponent = 0;
    for (;;) {
      const int p = c_.peek();
      if (is_ascii_digit(p)) {
        c_.advance();
        if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
      } else if (p == '.') {
        return read_fraction(significand, exponent, out);
      } else if (p == 'e' || p == 'E') {
        return read_exponent(significand, exponent, out);
      } else {
        return compose(significand, exponent, out);
      }
    }
  }

  bool read_fraction(std::uint64_t significand, std::int32_t exponent_before, double& out) {
    c_.advance();
    std::int32_t exponent_after = 0;
    for (;;) {
      const int p = c_.peek();
      if (!is_ascii_digit(p)) break;
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (grows_past<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Further digits cannot change the significand.
        while (is_ascii_digit(c_.peek())) c_.advance();
        const int q = c_.peek();
        return (q == 'e' || q == 'E') ? read_exponent(significand, exponent_before + exponent_after, out)
                                      : compose(significand, exponent_before + exponent_after, out);
      }
      c_.advance();
      significand = significand * 10 + digit;
      --exponent_after;
    }
    if (exponent_after == 0) {
      return !c_.at_end() ? c_.fail_peek("invalid number") : c_.fail_peek("EOF while parsing a value");
    }
    const int q = c_.peek();
    return (q == 'e' || q == 'E') ? read_exponent(significand, exponent_before + exponent_after, out)
                                  : compose(significand, exponent_before + exponent_after, out);
  }

  bool read_exponent(std::uint64_t significand, std::int32_t starting, double& out) {
    c_.advance();
    bool positive_exponent = true;
    const int sign = c_.peek();
    if (sign == '+' || sign == '-') {
      c_.advance();
      positive_exponent = sign == '+';
    }
    if (c_.at_end()) return c_.fail("EOF while parsing a value");
    const unsigned char first = c_.take();
    if (!is_ascii_digit(first)) return c_.fail("invalid number");
    std::int32_t exponent = first - '0';
    for (;;) {
      const int p = c_.peek();
      if (!is_ascii_digit(p)) break;
      c_.advance();
      const std::int32_t digit = p - '0';
      if (grows_past<std::int32_t>(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
        if (significand != 0 && positive_exponent) return c_.fail("number out of range");
        while (is_ascii_digit(c_.peek())) c_.advance();
        out = positive_ ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    const std::int64_t total =
        positive_exponent ? std::int64_t{starting} + exponent : std::int64_t{starting} - exponent;
    const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return compose(significand, clamped, out);
  }

  // significand * 10^exponent, scaled by exact powers of ten; overflow is an error,
  // underflow gives zero.
  bool compose(std::uint64_t significand, std::int32_t exponent, double& out) {
    double value = static_cast<double>(significand);
    for (;;) {
      const std::uint64_t magnitude = exponent == std::numeric_limits<std::int32_t>::min()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
      if (magnitude < std::size(kPow10)) {
        if (exponent >= 0) {
          value *= kPow10[magnitude];
          if (std::isinf(value)) return c_.fail("number out of range");
        } else {
          value /= kPow10[magnitude];
        }
        break;
      }
      if (value == 0) break;
      if (exponent >= 0) return c_.fail("number out of range");
      value /= kLargestPow10;
      exponent += kLargestPow10Exponent;
    }
    out = positive_ ? value : -value;
    return true;
  }

  JsonCursor& c_;
  const bool positive_;
};

}  // namespace

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
    case Kind::Float: return "floating point `" + float_text(float_value) + "`";
  }
  return {};
}

bool read_number(JsonCursor& cursor, bool positive, JsonNumber& out) {
  return NumberReader(cursor, positive).read(out);
}

}  // namespace quorvin
