#include "protocol/request_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "protocol/json_string_scan.h"
#include "protocol/utf8.h"
#include "protocol/value_text.h"

namespace quorvin {
namespace {

// Exactly rounded powers of ten, so that a number is computed the same way on every platform.
constexpr double kPow10[] = {
    1e0,
    1e1,
    1e2,
    1e3,
    1e4,
    1e5,
    1e6,
    1e7,
    1e8,
    1e9,
    1e10,
    1e11,
    1e12,
    1e13,
    1e14,
    1e15,
    1e16,
    1e17,
    1e18,
    1e19,
    1e20,
    1e21,
    1e22,
    1e23,
    1e24,
    1e25,
    1e26,
    1e27,
    1e28,
    1e29,
    1e30,
    1e31,
    1e32,
    1e33,
    1e34,
    1e35,
    1e36,
    1e37,
    1e38,
    1e39,
    1e40,
    1e41,
    1e42,
    1e43,
    1e44,
    1e45,
    1e46,
    1e47,
    1e48,
    1e49,
    1e50,
    1e51,
    1e52,
    1e53,
    1e54,
    1e55,
    1e56,
    1e57,
    1e58,
    1e59,
    1e60,
    1e61,
    1e62,
    1e63,
    1e64,
    1e65,
    1e66,
    1e67,
    1e68,
    1e69,
    1e70,
    1e71,
    1e72,
    1e73,
    1e74,
    1e75,
    1e76,
    1e77,
    1e78,
    1e79,
    1e80,
    1e81,
    1e82,
    1e83,
    1e84,
    1e85,
    1e86,
    1e87,
    1e88,
    1e89,
    1e90,
    1e91,
    1e92,
    1e93,
    1e94,
    1e95,
    1e96,
    1e97,
    1e98,
    1e99,
    1e100,
    1e101,
    1e102,
    1e103,
    1e104,
    1e105,
    1e106,
    1e107,
    1e108,
    1e109,
    1e110,
    1e111,
    1e112,
    1e113,
    1e114,
    1e115,
    1e116,
    1e117,
    1e118,
    1e119,
    1e120,
    1e121,
    1e122,
    1e123,
    1e124,
    1e125,
    1e126,
    1e127,
    1e128,
    1e129,
    1e130,
    1e131,
    1e132,
    1e133,
    1e134,
    1e135,
    1e136,
    1e137,
    1e138,
    1e139,
    1e140,
    1e141,
    1e142,
    1e143,
    1e144,
    1e145,
    1e146,
    1e147,
    1e148,
    1e149,
    1e150,
    1e151,
    1e152,
    1e153,
    1e154,
    1e155,
    1e156,
    1e157,
    1e158,
    1e159,
    1e160,
    1e161,
    1e162,
    1e163,
    1e164,
    1e165,
    1e166,
    1e167,
    1e168,
    1e169,
    1e170,
    1e171,
    1e172,
    1e173,
    1e174,
    1e175,
    1e176,
    1e177,
    1e178,
    1e179,
    1e180,
    1e181,
    1e182,
    1e183,
    1e184,
    1e185,
    1e186,
    1e187,
    1e188,
    1e189,
    1e190,
    1e191,
    1e192,
    1e193,
    1e194,
    1e195,
    1e196,
    1e197,
    1e198,
    1e199,
    1e200,
    1e201,
    1e202,
    1e203,
    1e204,
    1e205,
    1e206,
    1e207,
    1e208,
    1e209,
    1e210,
    1e211,
    1e212,
    1e213,
    1e214,
    1e215,
    1e216,
    1e217,
    1e218,
    1e219,
    1e220,
    1e221,
    1e222,
    1e223,
    1e224,
    1e225,
    1e226,
    1e227,
    1e228,
    1e229,
    1e230,
    1e231,
    1e232,
    1e233,
    1e234,
    1e235,
    1e236,
    1e237,
    1e238,
    1e239,
    1e240,
    1e241,
    1e242,
    1e243,
    1e244,
    1e245,
    1e246,
    1e247,
    1e248,
    1e249,
    1e250,
    1e251,
    1e252,
    1e253,
    1e254,
    1e255,
    1e256,
    1e257,
    1e258,
    1e259,
    1e260,
    1e261,
    1e262,
    1e263,
    1e264,
    1e265,
    1e266,
    1e267,
    1e268,
    1e269,
    1e270,
    1e271,
    1e272,
    1e273,
    1e274,
    1e275,
    1e276,
    1e277,
    1e278,
    1e279,
    1e280,
    1e281,
    1e282,
    1e283,
    1e284,
    1e285,
    1e286,
    1e287,
    1e288,
    1e289,
    1e290,
    1e291,
    1e292,
    1e293,
    1e294,
    1e295,
    1e296,
    1e297,
    1e298,
    1e299,
    1e300,
    1e301,
    1e302,
    1e303,
    1e304,
    1e305,
    1e306,
    1e307,
    1e308,
};

constexpr int kEnd = -1;

enum class Field { Id, Type, DeviceId, Uuid, ValueB64, WithResponse, Unknown };
constexpr int kFieldCount = 6;
constexpr std::string_view kFieldNames[kFieldCount] = {"id", "type", "deviceId", "uuid", "valueB64", "withResponse"};

Field field_named(std::string_view key) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (key == kFieldNames[f]) return static_cast<Field>(f);
  }
  return Field::Unknown;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// a * 10 + digit would not fit.
template <class T>
bool grows_past(T a, T digit, T max) {
  return a > (max - digit) / 10;
}

// Decoded string text: escapes are collected in a small block that is appended in one go,
// so a string full of escapes is not grown a byte at a time.
class DecodedText {
 public:
  explicit DecodedText(std::string& out) : out_(out) {}

  void append(std::string_view raw) {
    flush();
    out_.append(raw);
  }
  void push(char c) {
    if (used_ == sizeof block_) flush();
    block_[used_++] = c;
  }
  void push_code_point(std::uint32_t cp) {
    if (used_ + 4 > sizeof block_) flush();
    if (cp < 0x80) {
      block_[used_++] = static_cast<char>(cp);
    } else if (cp < 0x800) {
      block_[used_++] = static_cast<char>(0xC0 | (cp >> 6));
      block_[used_++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      block_[used_++] = static_cast<char>(0xE0 | (cp >> 12));
      block_[used_++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      block_[used_++] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      block_[used_++] = static_cast<char>(0xF0 | (cp >> 18));
      block_[used_++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      block_[used_++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      block_[used_++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  void flush() {
    out_.append(block_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char block_[256];
  std::size_t used_ = 0;
};

// The open containers of a skipped value, one bit per level: a megabyte of nesting needs
// 64 KiB.
class ContainerStack {
 public:
  void clear() { depth_ = 0; }
  bool empty() const { return depth_ == 0; }
  void push(int container) {
    const std::size_t word = depth_ >> 6;
    if (word == words_.size()) words_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ & 63);
    words_[word] = container == '{' ? (words_[word] | bit) : (words_[word] & ~bit);
    ++depth_;
  }
  int pop() {
    --depth_;
    return ((words_[depth_ >> 6] >> (depth_ & 63)) & 1) != 0 ? '{' : '[';
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t depth_ = 0;
};

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
      case Kind::Signed: return "integer `" + std::to_string(signed_value) + "`";
      case Kind::Float: return "floating point `" + float_text(float_value) + "`";
    }
    return {};
  }
};

class RequestReader {
 public:
  explicit RequestReader(std::string_view body)
      : s_(reinterpret_cast<const unsigned char*>(body.data())), n_(body.size()) {}

  Expected<Request, std::string> read() {
    if (!read_request()) return unexpected(message_with_position());
    return std::move(request_);
  }

 private:
  // --- failures -------------------------------------------------------------------------
  // A syntax failure is positioned where it is found: at the bytes consumed so far, or, when
  // it concerns the byte about to be read, including that byte. Schema failures (missing,
  // duplicate, length) get their position once the enclosing object or array is closed.

  bool fail_at(std::size_t index, std::string message) {
    message_ = std::move(message);
    failure_index_ = index;
    positioned_ = true;
    return false;
  }
  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  bool fail_peek(std::string message) { return fail_at(std::min(n_, i_ + 1), std::move(message)); }
  bool fail_unpositioned(std::string message) {
    message_ = std::move(message);
    positioned_ = false;
    return false;
  }

  std::string message_with_position() const {
    std::size_t line_start = failure_index_;
    while (line_start > 0 && s_[line_start - 1] != '\n') --line_start;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(s_, s_ + line_start, '\n'));
    return message_ + " at line " + std::to_string(line) + " column " + std::to_string(failure_index_ - line_start);
  }

  // --- bytes ----------------------------------------------------------------------------

  int peek() const { return i_ < n_ ? s_[i_] : kEnd; }

  int skip_whitespace() {
    while (i_ < n_) {
      const unsigned char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return kEnd;
  }

  std::size_t scan_string_run(std::size_t i) const { return find_string_special(s_, i, n_); }

  bool expect_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= n_) return fail("EOF while parsing a value");
      if (s_[i_++] != static_cast<unsigned char>(expected)) return fail("expected ident");
    }
    return true;
  }

  // --- the request ------------------------------------------------------------------------

  bool read_request() {
    const int c = skip_whitespace();
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    bool ok;
    if (c == '[') {
      ++i_;
      ok = close_container(read_positional(), &RequestReader::end_array);
    } else if (c == '{') {
      ++i_;
      ok = close_container(read_members(), &RequestReader::end_object);
    } else {
      return fail_invalid_type("struct Request");
    }
    if (!ok) return false;
    if (skip_whitespace() != kEnd) return fail_peek("trailing characters");
    return true;
  }

  // The closing bracket is consumed even after a schema failure, whose position it sets.
  bool close_container(bool contents_ok, bool (RequestReader::*end)()) {
    if (contents_ok) return (this->*end)();
    if (!positioned_) {
      std::string message = std::move(message_);
      (void)(this->*end)();
      message_ = std::move(message);
      failure_index_ = i_;
      positioned_ = true;
    }
    return false;
  }

  bool end_object() {
    const int c = skip_whitespace();
    if (c == '}') {
      ++i_;
      return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == kEnd) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
  }

  bool end_array() {
    const int c = skip_whitespace();
    if (c == ']') {
      ++i_;
      return true;
    }
    if (c == ',') {
      ++i_;
      return skip_whitespace() == ']' ? fail_peek("trailing comma") : fail_peek("trailing characters");
    }
    if (c == kEnd) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
  }

  enum class Step { Element, Closed, Failed };

  // Moves to the next element of the object or array being read, past its comma. Closed when
  // the closing bracket comes instead (it is left to be consumed).
  Step next_element(int close, bool& first) {
    int c = skip_whitespace();
    if (c == close) return Step::Closed;
    const bool object = close == '}';
    if (c == ',' && !first) {
      ++i_;
      c = skip_whitespace();
    } else if (c == kEnd) {
      fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
      return Step::Failed;
    } else if (first) {
      first = false;
    } else {
      fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      return Step::Failed;
    }
    if (c == close || c == kEnd) {
      fail_peek(c == close ? "trailing comma" : "EOF while parsing a value");
      return Step::Failed;
    }
    return Step::Element;
  }

  bool read_members() {
    bool seen[kFieldCount] = {};
    bool first = true;
    for (;;) {
      const Step step = next_element('}', first);
      if (step == Step::Closed) break;
      if (step == Step::Failed) return false;
      if (peek() != '"') return fail_peek("key must be a string");
      ++i_;
      if (!read_string(key_)) return false;

      const Field field = field_named(key_);
      if (field != Field::Unknown) {
        const int f = static_cast<int>(field);
        // A null counts as given: a second occurrence is refused all the same.
        if (seen[f]) return fail_unpositioned("duplicate field `" + std::string(kFieldNames[f]) + "`");
        seen[f] = true;
      }
      if (!expect_colon()) return false;
      if (!(field == Field::Unknown ? skip_value() : read_field(field))) return false;
    }
    if (!seen[static_cast<int>(Field::Id)]) return fail_unpositioned("missing field `id`");
    if (!seen[static_cast<int>(Field::Type)]) return fail_unpositioned("missing field `type`");
    return true;
  }

  // [id, type, deviceId?, uuid?, valueB64?, withResponse?]; members past a short array's end
  // are absent.
  bool read_positional() {
    bool first = true;
    for (int k = 0; k < kFieldCount; ++k) {
      const Step step = next_element(']', first);
      if (step == Step::Failed) return false;
      if (step == Step::Closed) {
        if (k < 2) {
          return fail_unpositioned("invalid length " + std::to_string(k) +
                                   ", expected struct Request with 6 elements");
        }
        continue;
      }
      if (!read_field(static_cast<Field>(k))) return false;
    }
    return true;
  }

  bool expect_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
      ++i_;
      return true;
    }
    if (c == kEnd) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
  }

  bool read_field(Field field) {
    switch (field) {
      case Field::Id: return read_string_value(request_.id);
      case Field::Type: return read_string_value(request_.type);
      case Field::DeviceId: return read_optional_string(request_.device_id);
      case Field::Uuid: return read_optional_string(request_.uuid);
      case Field::ValueB64: return read_optional_string(request_.value_b64);
      case Field::WithResponse: return read_optional_bool(request_.with_response);
      case Field::Unknown: break;
    }
    return skip_value();
  }

  bool read_string_value(std::string& out) {
    const int c = skip_whitespace();
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    if (c != '"') return fail_invalid_type("a string");
    ++i_;
    return read_string(out);
  }

  bool read_optional_string(std::optional<std::string>& out) {
    if (skip_whitespace() == 'n') {
      ++i_;
      out.reset();
      return expect_ident("ull");
    }
    out.emplace();
    return read_string_value(*out);
  }

  bool read_optional_bool(std::optional<bool>& out) {
    if (skip_whitespace() == 'n') {
      ++i_;
      out.reset();
      return expect_ident("ull");
    }
    const int c = skip_whitespace();
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    if (c == 't' || c == 'f') {
      ++i_;
      out = c == 't';
      return expect_ident(c == 't' ? "rue" : "alse");
    }
    return fail_invalid_type("a boolean");
  }

  // Reads the value that is there (it may itself be malformed) to name it in the message.
  bool fail_invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        if (!expect_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        ++i_;
        if (!expect_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (!expect_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '-': {
        ++i_;
        Number number;
        if (!read_number(false, number)) return false;
        found = number.describe();
        break;
      }
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        Number number;
        if (!read_number(true, number)) return false;
        found = number.describe();
        break;
      }
      case '"':
        ++i_;
        if (!read_string(key_)) return false;
        found = "string " + debug_quoted(key_);
        break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: return fail_peek("expected value");
    }
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  // --- numbers: read in full before their type is judged ------------------------------------

  bool read_number(bool positive, Number& out) {
    if (i_ >= n_) return fail("EOF while parsing a value");
    const unsigned char c = s_[i_++];
    if (c == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
      return finish_number(positive, 0, out);
    }
    if (c < '1' || c > '9') return fail("invalid number");
    std::uint64_t significand = c - '0';
    for (;;) {
      const int p = peek();
      if (!is_digit(p)) return finish_number(positive, significand, out);
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (grows_past<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        out.kind = Number::Kind::Float;
        return read_long_integer(positive, significand, out.float_value);
      }
      ++i_;
      significand = significand * 10 + digit;
    }
  }

  bool finish_number(bool positive, std::uint64_t significand, Number& out) {
    const int p = peek();
    if (p == '.' || p == 'e' || p == 'E') {
      out.kind = Number::Kind::Float;
      return p == '.' ? read_fraction(positive, significand, 0, out.float_value)
                      : read_exponent(positive, significand, 0, out.float_value);
    }
    if (positive) {
      out.kind = Number::Kind::Unsigned;
      out.unsigned_value = significand;
      return true;
    }
    const auto negated = static_cast<std::int64_t>(~significand + 1);
    // -0 and magnitudes beyond the signed range are floating point.
    if (negated >= 0) {
      out.kind = Number::Kind::Float;
      out.float_value = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::Signed;
      out.signed_value = negated;
    }
    return true;
  }

  // Digits beyond 64 bits only scale the value.
  bool read_long_integer(bool positive, std::uint64_t significand, double& out) {
    std::int32_t exponent = 0;
    for (;;) {
      const int p = peek();
      if (is_digit(p)) {
        ++i_;
        if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
      } else if (p == '.') {
        return read_fraction(positive, significand, exponent, out);
      } else if (p == 'e' || p == 'E') {
        return read_exponent(positive, significand, exponent, out);
      } else {
        return compose(positive, significand, exponent, out);
      }
    }
  }

  bool read_fraction(bool positive, std::uint64_t significand, std::int32_t exponent_before, double& out) {
    ++i_;
    std::int32_t exponent_after = 0;
    for (;;) {
      const int p = peek();
      if (!is_digit(p)) break;
      const auto digit = static_cast<std::uint64_t>(p - '0');
      if (grows_past<std::uint64_t>(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Further digits cannot change the significand.
        while (is_digit(peek())) ++i_;
        const int q = peek();
        return (q == 'e' || q == 'E') ? read_exponent(positive, significand, exponent_before + exponent_after, out)
                                      : compose(positive, significand, exponent_before + exponent_after, out);
      }
      ++i_;
      significand = significand * 10 + digit;
      --exponent_after;
    }
    if (exponent_after == 0) {
      return i_ < n_ ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    }
    const int q = peek();
    return (q == 'e' || q == 'E') ? read_exponent(positive, significand, exponent_before + exponent_after, out)
                                  : compose(positive, significand, exponent_before + exponent_after, out);
  }

  bool read_exponent(bool positive, std::uint64_t significand, std::int32_t starting, double& out) {
    ++i_;
    bool positive_exponent = true;
    const int sign = peek();
    if (sign == '+' || sign == '-') {
      ++i_;
      positive_exponent = sign == '+';
    }
    if (i_ >= n_) return fail("EOF while parsing a value");
    const unsigned char first = s_[i_++];
    if (!is_digit(first)) return fail("invalid number");
    std::int32_t exponent = first - '0';
    for (;;) {
      const int p = peek();
      if (!is_digit(p)) break;
      ++i_;
      const std::int32_t digit = p - '0';
      if (grows_past<std::int32_t>(exponent, digit, std::numeric_limits<std::int32_t>::max())) {
        if (significand != 0 && positive_exponent) return fail("number out of range");
        while (is_digit(peek())) ++i_;
        out = positive ? 0.0 : -0.0;
        return true;
      }
      exponent = exponent * 10 + digit;
    }
    const std::int64_t total = positive_exponent ? std::int64_t{starting} + exponent : std::int64_t{starting} - exponent;
    const auto clamped = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return compose(positive, significand, clamped, out);
  }

  // significand * 10^exponent, scaled by exact powers of ten; overflow is an error,
  // underflow gives zero.
  bool compose(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
    double value = static_cast<double>(significand);
    for (;;) {
      const std::uint64_t magnitude = exponent == std::numeric_limits<std::int32_t>::min()
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
      if (magnitude < std::size(kPow10)) {
        if (exponent >= 0) {
          value *= kPow10[magnitude];
          if (std::isinf(value)) return fail("number out of range");
        } else {
          value /= kPow10[magnitude];
        }
        break;
      }
      if (value == 0) break;
      if (exponent >= 0) return fail("number out of range");
      value /= 1e308;
      exponent += 308;
    }
    out = positive ? value : -value;
    return true;
  }

  // --- strings ----------------------------------------------------------------------------

  // After the opening quote. Escapes are decoded; the result must be valid UTF-8.
  bool read_string(std::string& out) {
    out.clear();
    std::size_t run_end = scan_string_run(i_);
    if (run_end < n_ && s_[run_end] == '"') {
      out.assign(reinterpret_cast<const char*>(s_ + i_), run_end - i_);
      i_ = run_end + 1;
      if (!is_valid_utf8(out)) return fail("invalid unicode code point");
      return true;
    }
    // Escapes ahead. Decoding never lengthens text, so one allocation of what is left of the
    // body is enough however long the string turns out to be.
    out.reserve(n_ - i_);
    DecodedText text(out);
    // Escapes always decode to whole characters, so checking each raw run on its own is the
    // same as checking the finished string; the verdict waits for the closing quote, where a
    // syntax error further on takes precedence.
    bool valid_utf8 = true;
    for (;;) {
      if (run_end > i_) {
        const std::string_view run(reinterpret_cast<const char*>(s_ + i_), run_end - i_);
        valid_utf8 = valid_utf8 && is_valid_utf8(run);
        text.append(run);
      }
      i_ = run_end;
      if (i_ == n_) return fail("EOF while parsing a string");
      const unsigned char c = s_[i_++];
      if (c == '"') {
        text.flush();
        return valid_utf8 || fail("invalid unicode code point");
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!read_escape(text)) return false;
      run_end = scan_string_run(i_);
    }
  }

  bool read_escape(DecodedText& out) {
    if (i_ >= n_) return fail("EOF while parsing a string");
    switch (s_[i_++]) {
      case '"': out.push('"'); return true;
      case '\\': out.push('\\'); return true;
      case '/': out.push('/'); return true;
      case 'b': out.push('\b'); return true;
      case 'f': out.push('\f'); return true;
      case 'n': out.push('\n'); return true;
      case 'r': out.push('\r'); return true;
      case 't': out.push('\t'); return true;
      case 'u': return read_unicode_escape(out);
      default: return fail("invalid escape");
    }
  }

  bool read_hex4(std::uint32_t& out) {
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_++]);
      if (h < 0) return fail("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool read_unicode_escape(DecodedText& out) {
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (unit < 0xD800 || unit > 0xDBFF) {
      out.push_code_point(unit);
      return true;
    }
    // A leading surrogate must be followed at once by an escaped trailing one.
    for (const unsigned char expected : {'\\', 'u'}) {
      if (i_ >= n_) return fail("EOF while parsing a string");
      if (s_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t trail = 0;
    if (!read_hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail("lone leading surrogate in hex escape");
    out.push_code_point((((unit - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000);
    return true;
  }

  // --- skipped values: syntax only, any depth, no recursion ---------------------------------

  bool skip_value() {
    containers_.clear();
    for (;;) {
      const int c = skip_whitespace();
      if (c == kEnd) return fail_peek("EOF while parsing a value");
      int container = 0;
      switch (c) {
        case 'n': ++i_; if (!expect_ident("ull")) return false; break;
        case 't': ++i_; if (!expect_ident("rue")) return false; break;
        case 'f': ++i_; if (!expect_ident("alse")) return false; break;
        case '-': ++i_; if (!skip_number()) return false; break;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
          if (!skip_number()) return false;
          break;
        case '"': ++i_; if (!skip_string()) return false; break;
        case '[': case '{': ++i_; container = c; break;
        default: return fail_peek("expected value");
      }

      bool after_element;
      if (container != 0) {
        after_element = false;
      } else if (containers_.empty()) {
        return true;
      } else {
        container = containers_.pop();
        after_element = true;
      }

      // Close every container that ends here; stop before the next element.
      for (;;) {
        const int d = skip_whitespace();
        if (d == ',' && after_element) {
          ++i_;
          break;
        }
        const bool closes = (d == ']' && container == '[') || (d == '}' && container == '{');
        if (!closes) {
          if (d == kEnd) return fail_peek(container == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
          if (after_element) return fail_peek(container == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        ++i_;
        if (containers_.empty()) return true;
        container = containers_.pop();
        after_element = true;
      }

      if (container == '{') {
        const int k = skip_whitespace();
        if (k == kEnd) return fail_peek("EOF while parsing an object");
        if (k != '"') return fail_peek("key must be a string");
        ++i_;
        if (!skip_string()) return false;
        if (!expect_colon()) return false;
      }
      containers_.push(container);
    }
  }

  bool skip_number() {
    const int c = i_ < n_ ? s_[i_++] : 0;
    if (c == '0') {
      if (is_digit(peek())) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      return fail("invalid number");
    }
    int p = peek();
    if (p == '.') {
      ++i_;
      if (!is_digit(peek())) return fail_peek("invalid number");
      while (is_digit(peek())) ++i_;
      p = peek();
    }
    if (p == 'e' || p == 'E') {
      ++i_;
      const int sign = peek();
      if (sign == '+' || sign == '-') ++i_;
      if (!is_digit(peek())) {
        if (i_ < n_) ++i_;
        return fail("invalid number");
      }
      while (is_digit(peek())) ++i_;
    }
    return true;
  }

  // Skipped strings need valid escapes and no raw control characters, not valid UTF-8.
  bool skip_string() {
    for (;;) {
      i_ = scan_string_run(i_);
      if (i_ == n_) return fail("EOF while parsing a string");
      const unsigned char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (i_ >= n_) return fail("EOF while parsing a string");
      switch (s_[i_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;

  Request request_;
  std::string key_;
  ContainerStack containers_;

  std::string message_;
  std::size_t failure_index_ = 0;
  bool positioned_ = true;
};

}  // namespace

Expected<Request, std::string> parse_request(std::string_view body) {
  return RequestReader(body).read();
}

}  // namespace quorvin
