#include "protocol/json/value_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace quorvin {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "protocol/json/debug_escape_table.inc"
};

bool escaped_in_debug(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                                    [](char32_t value, const CodePointRange& r) { return value < r.first; });
  return it != std::begin(kEscapedRanges) && cp <= std::prev(it)->last;
}

char32_t decode_one(const unsigned char* s, std::size_t& len) {
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    len = 1;
    return lead;
  }
  if (lead < 0xE0) {
    len = 2;
    return ((lead & 0x1Fu) << 6) | (s[1] & 0x3Fu);
  }
  if (lead < 0xF0) {
    len = 3;
    return ((lead & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
  }
  len = 4;
  return ((lead & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
}

// A decimal number: `digits` times ten to the `exponent`, `digits` without trailing zeros
// once trimmed.
struct Decimal {
  std::uint64_t digits;
  int exponent;
};

std::uint64_t power_of_ten(int n) {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

int digit_count(std::uint64_t digits) {
  int count = 1;
  while (digits >= 10) {
    digits /= 10;
    ++count;
  }
  return count;
}

Decimal trimmed(Decimal d) {
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

// What strtod, which rounds exactly, makes of `d`. The text has no decimal point, so no locale
// can change how it reads.
double read_back(Decimal d) {
  char text[32];
  std::snprintf(text, sizeof text, "%llue%d", static_cast<unsigned long long>(d.digits), d.exponent);
  return std::strtod(text, nullptr);
}

// `magnitude` rounded to `count` significant digits, as printf rounds: exactly, to nearest.
Decimal nearest_decimal(double magnitude, int count) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*e", count - 1, magnitude);
  Decimal d{0, 0};
  const char* c = text;
  // Whatever the locale's decimal point, only the digits before the exponent count.
  for (; *c != 'e'; ++c) {
    if (*c >= '0' && *c <= '9') d.digits = d.digits * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  d.exponent = std::atoi(c + 1) - (count - 1);
  return d;
}

// Whether the gap to the next double below `magnitude` is half the gap above: at a power of two,
// where the stored significand bits are all zero (subnormals are evenly spaced).
bool gap_below_is_narrower(double magnitude) {
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  return (bits & ((std::uint64_t{1} << 52) - 1)) == 0 && (bits >> 52) > 1;
}

// The decimal of `count` significant digits that reads back as `magnitude` and lies nearest to
// it, if there is one. That is the rounded one, or none, except where the gap below is the
// narrower one: there the rounded one may fall out below while its neighbour above reads back.
std::optional<Decimal> decimal_reading_back(double magnitude, int count) {
  const Decimal rounded = nearest_decimal(magnitude, count);
  const double back = read_back(rounded);
  if (back == magnitude) return rounded;
  if (back > magnitude || !gap_below_is_narrower(magnitude)) return std::nullopt;
  Decimal above{rounded.digits + 1, rounded.exponent};
  if (above.digits == power_of_ten(count)) above = {power_of_ten(count - 1), above.exponent + 1};
  if (read_back(above) == magnitude) return above;
  return std::nullopt;
}

// The shortest decimal for a `magnitude` from 2^-20 up to 2^53 that is no integer, found exactly.
// It is value / 2^shift (value below 2^54), and what reads back lies less than half a gap,
// 1 / 2^shift, away. Each number of decimal places is tried in turn, and the first whose nearest
// decimal lies within half a gap has the fewest digits. Decimals of 22 places lie closer together
// than the doubles from 2^-20 up, so no more are needed, and 2^54 * 10^22 fits in 128 bits.
// Whether a decimal exactly half a gap away would read back never matters here: it has one place
// more than the value itself, which comes first; nor does the narrower gap below a power of two,
// which is a short exact decimal in this range.
Decimal shortest_fraction(double magnitude) {
  using Wide = unsigned __int128;
  int binary_exponent;
  const double fraction = std::frexp(magnitude, &binary_exponent);
  const Wide value = static_cast<std::uint64_t>(std::ldexp(fraction, 54));
  const int shift = 54 - binary_exponent;
  const Wide below_one = (Wide{1} << shift) - 1;
  const Wide half = Wide{1} << (shift - 1);
  Wide half_gap = 1;
  for (int places = 0;; ++places, half_gap *= 10) {
    const Wide scaled = value * half_gap;
    Wide nearest = scaled >> shift;
    const Wide rest = scaled & below_one;
    if (rest > half || (rest == half && nearest % 2 == 1)) ++nearest;
    const Wide at = nearest << shift;
    if ((at > scaled ? at - scaled : scaled - at) < half_gap) return {static_cast<std::uint64_t>(nearest), -places};
  }
}

// The fewest significant digits that read back as `magnitude` (finite, above zero), and of those
// the decimal nearest to it: what std::to_chars gives, which Apple's C++ library lacks before
// macOS 13.3. Most values people write are exact integers or within the exact integer ranges
// above; for the others, a decimal of some length reading back implies one of every greater
// length does, so the length is found by bisection, mostly in two steps: 17 digits always read
// back, and 16 do for most values, whose trailing zeros then tell the length at once.
Decimal shortest_decimal(double magnitude) {
  // Below 2^53 an integer is its own shortest decimal: any other within half a unit of it has
  // more digits.
  if (magnitude < 0x1p53 && std::trunc(magnitude) == magnitude) {
    return trimmed({static_cast<std::uint64_t>(magnitude), 0});
  }
  if (magnitude >= 0x1p-20 && magnitude < 0x1p53) return shortest_fraction(magnitude);
  constexpr int kAlwaysEnough = 17;
  auto found = decimal_reading_back(magnitude, kAlwaysEnough - 1);
  if (!found) return nearest_decimal(magnitude, kAlwaysEnough);
  Decimal best = trimmed(*found);
  int enough = digit_count(best.digits);
  // Most often one digit less no longer reads back.
  if (enough == 1) return best;
  found = decimal_reading_back(magnitude, enough - 1);
  if (!found) return best;
  best = trimmed(*found);
  enough = digit_count(best.digits);
  int too_few = 0;
  while (enough - too_few > 1) {
    const int middle = too_few + (enough - too_few) / 2;
    found = decimal_reading_back(magnitude, middle);
    if (found) {
      best = trimmed(*found);
      enough = digit_count(best.digits);
    } else {
      too_few = middle;
    }
  }
  return best;
}

}  // namespace

std::string float_text(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  const Decimal shortest = shortest_decimal(std::fabs(value));
  const std::string digits = std::to_string(shortest.digits);

  std::string out;
  if (value < 0) out.push_back('-');
  // Digits before the decimal point.
  const long count = static_cast<long>(digits.size());
  const long point = count + shortest.exponent;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string debug_quoted(std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t i = 0;
  while (i < utf8.size()) {
    std::size_t len;
    const char32_t cp = decode_one(s + i, len);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (escaped_in_debug(cp)) {
          out += "\\u{";
          bool started = false;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned nibble = (cp >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
              out.push_back(kHex[nibble]);
              started = true;
            }
          }
          out.push_back('}');
        } else {
          out.append(utf8.data() + i, len);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvin
