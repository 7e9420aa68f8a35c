#pragma once

// A JSON checker that shares no code with the bridge, so that a mistake in the bridge's
// writer cannot hide itself by being repeated in the check. Strict RFC 8259: one value,
// optional surrounding whitespace, valid UTF-8, valid escapes with paired surrogates. It never
// recurses, so arbitrarily deep input cannot exhaust the stack of the test itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvin::testing_support {

// Length of the well-formed UTF-8 sequence starting at text[i], or 0.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

class JsonScanner {
 public:
  // Lenient strings take any bytes from 0x80 up and any \u escape, paired or not: what a
  // reader may let through in a value it skips without decoding it.
  enum class Strings { Strict, Lenient };

  explicit JsonScanner(std::string_view text, Strings strings = Strings::Strict) : s_(text), strings_(strings) {}

  // Empty when `text` is exactly one well-formed JSON value; otherwise what is wrong and where.
  static std::string problem(std::string_view text, Strings strings = Strings::Strict) {
    JsonScanner scanner(text, strings);
    scanner.skip_whitespace();
    if (!scanner.value()) return scanner.error_;
    scanner.skip_whitespace();
    if (scanner.i_ != text.size()) {
      (void)scanner.failed("text after the value");
      return scanner.error_;
    }
    return {};
  }

  // Decodes the string literal that starts at text[0] and spans all of `text`.
  static std::optional<std::string> string_literal(std::string_view text) {
    JsonScanner scanner(text);
    std::string out;
    if (!scanner.string(&out) || scanner.i_ != text.size()) return std::nullopt;
    return out;
  }

  // The members of a well-formed top-level object in order: decoded key, raw value text.
  static std::optional<std::vector<std::pair<std::string, std::string_view>>> object_members(std::string_view text) {
    if (!problem(text).empty()) return std::nullopt;
    JsonScanner scanner(text);
    scanner.skip_whitespace();
    if (scanner.peek() != '{') return std::nullopt;
    ++scanner.i_;
    std::vector<std::pair<std::string, std::string_view>> members;
    for (;;) {
      scanner.skip_whitespace();
      if (scanner.peek() == '}') return members;
      if (scanner.peek() == ',') {
        ++scanner.i_;
        scanner.skip_whitespace();
      }
      std::string key;
      (void)scanner.string(&key);
      scanner.skip_whitespace();
      ++scanner.i_;  // ':'
      scanner.skip_whitespace();
      const std::size_t start = scanner.i_;
      (void)scanner.value();
      members.emplace_back(std::move(key), text.substr(start, scanner.i_ - start));
    }
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }

  bool failed(std::string what) {
    error_ = what + " at offset " + std::to_string(i_);
    return false;
  }

  void skip_whitespace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return failed("bad literal");
    i_ += word.size();
    return true;
  }

  static bool digit(int c) { return c >= '0' && c <= '9'; }

  bool number() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      while (digit(peek())) ++i_;
    } else {
      return failed("bad number");
    }
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) return failed("bad fraction");
      while (digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit(peek())) return failed("bad exponent");
      while (digit(peek())) ++i_;
    }
    return true;
  }

  bool hex4(std::uint32_t& unit) {
    if (s_.size() - i_ < 4) return failed("short \\u escape");
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      int h;
      if (c >= '0' && c <= '9') {
        h = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        h = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        h = c - 'A' + 10;
      } else {
        return failed("bad hex digit");
      }
      unit = unit * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  static void append_code_point(std::string* out, std::uint32_t cp) {
    if (out == nullptr) return;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote; decodes into `out` when given.
  bool string(std::string* out) {
    if (peek() != '"') return failed("expected a string");
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return failed("unterminated string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return failed("raw control character in a string");
      if (c != '\\') {
        const std::size_t n = strings_ == Strings::Lenient && c >= 0x80 ? 1 : utf8_sequence_length(s_, i_);
        if (n == 0) return failed("invalid UTF-8 in a string");
        if (out != nullptr) out->append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) return failed("unterminated escape");
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          if (out != nullptr) out->push_back(e);
          break;
        case 'b':
          if (out != nullptr) out->push_back('\b');
          break;
        case 'f':
          if (out != nullptr) out->push_back('\f');
          break;
        case 'n':
          if (out != nullptr) out->push_back('\n');
          break;
        case 'r':
          if (out != nullptr) out->push_back('\r');
          break;
        case 't':
          if (out != nullptr) out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit;
          if (!hex4(unit)) return false;
          if (strings_ == Strings::Lenient) break;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return failed("lone trailing surrogate");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return failed("lone leading surrogate");
            i_ += 2;
            std::uint32_t trail;
            if (!hex4(trail)) return false;
            if (trail < 0xDC00 || trail > 0xDFFF) return failed("lone leading surrogate");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
          }
          append_code_point(out, unit);
          break;
        }
        default: return failed("bad escape");
      }
    }
  }

  // One value of any depth, with an explicit stack of open containers.
  bool value() {
    std::vector<char> open;
    for (;;) {
      skip_whitespace();
      // A value (or the end of an empty container) is expected here.
      const int c = peek();
      bool scalar_done = true;
      if (c == '{' || c == '[') {
        ++i_;
        skip_whitespace();
        const char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          ++i_;
        } else {
          open.push_back(static_cast<char>(c));
          if (c == '{') {
            if (!string(nullptr)) return false;
            skip_whitespace();
            if (peek() != ':') return failed("expected ':'");
            ++i_;
          }
          scalar_done = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == '-' || digit(c)) {
        if (!number()) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else {
        return failed("expected a value");
      }
      if (!scalar_done) continue;

      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        skip_whitespace();
        const char container = open.back();
        const int d = peek();
        if (d == (container == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (d != ',') return failed("expected ',' or the end of a container");
        ++i_;
        if (container == '{') {
          skip_whitespace();
          if (!string(nullptr)) return false;
          skip_whitespace();
          if (peek() != ':') return failed("expected ':'");
          ++i_;
        }
        break;
      }
    }
  }

  std::string_view s_;
  Strings strings_;
  std::size_t i_ = 0;
  std::string error_;
};

inline bool is_well_formed_json(std::string_view text) { return JsonScanner::problem(text).empty(); }

// A JSON string literal for valid UTF-8 `text`; with `escape_non_ascii` every character from
// U+0080 up is written as \u escapes (a surrogate pair above U+FFFF).
inline std::string json_quoted(std::string_view text, bool escape_non_ascii = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  const auto unit_escape = [&](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      unit_escape(c);
      ++i;
    } else if (c < 0x80 || !escape_non_ascii) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      const std::size_t n = utf8_sequence_length(text, i);
      if (n == 0) {  // not UTF-8: kept raw, so the literal is as invalid as the text
        out.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      std::uint32_t cp = c & (0xFF >> (n + 1));
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      if (cp >= 0x10000) {
        unit_escape(0xD800 + ((cp - 0x10000) >> 10));
        unit_escape(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit_escape(cp);
      }
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvin::testing_support
