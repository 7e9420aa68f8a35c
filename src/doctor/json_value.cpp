#include "doctor/json_value.h"

#include <charconv>
#include <cstdint>

#include "protocol/json/utf8.h"

namespace quorvin::doctor {
namespace {

// Deep enough for any manifest, shallow enough that a hostile file cannot exhaust the stack.
constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Expected<JsonValue, std::string> document() {
    JsonValue value;
    if (!read_value(value, 0)) return unexpected(error_);
    skip_space();
    if (pos_ != text_.size()) return unexpected(where("trailing characters"));
    return value;
  }

 private:
  std::string where(std::string_view what) const { return std::string(what) + " at byte " + std::to_string(pos_); }

  bool fail(std::string_view what) {
    error_ = where(what);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool read_value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    skip_space();
    if (pos_ == text_.size()) return fail("unexpected end");
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth);
      case '[':
        return read_array(out, depth);
      case '"':
        out.kind = JsonValue::Kind::String;
        return read_string(out.text);
      case 't':
        out.kind = JsonValue::Kind::Boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::Boolean;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::Null;
        return literal("null");
      default:
        return read_number(out);
    }
  }

  // The elements of an object or an array, separated by commas, up to `close`.
  template <class ReadElement>
  bool read_sequence(char close, ReadElement read_element) {
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!read_element()) return false;
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return true;
      }
      return fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }

  bool read_object(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Object;
    return read_sequence('}', [&] {
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return fail("expected a member name");
      std::string key;
      if (!read_string(key)) return false;
      skip_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      JsonValue value;
      if (!read_value(value, depth + 1)) return false;
      out.keys.push_back(std::move(key));
      out.items.push_back(std::move(value));
      return true;
    });
  }

  bool read_array(JsonValue& out, int depth) {
    out.kind = JsonValue::Kind::Array;
    return read_sequence(']', [&] {
      JsonValue value;
      if (!read_value(value, depth + 1)) return false;
      out.items.push_back(std::move(value));
      return true;
    });
  }

  bool read_hex4(std::uint32_t& out) {
    if (text_.size() - pos_ < 4) return fail("short \\u escape");
    const auto* first = text_.data() + pos_;
    const auto result = std::from_chars(first, first + 4, out, 16);
    if (result.ec != std::errc() || result.ptr != first + 4) return fail("bad \\u escape");
    pos_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool read_escape(std::string& out) {
    if (pos_ == text_.size()) return fail("unterminated string");
    const char c = text_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail("bad escape");
    }
    std::uint32_t code = 0;
    if (!read_hex4(code)) return false;
    if (code >= 0xD800 && code < 0xDC00) {
      std::uint32_t low = 0;
      if (text_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
      pos_ += 2;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low >= 0xE000) return fail("lone surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code < 0xE000) {
      return fail("lone surrogate");
    }
    append_utf8(out, code);
    return true;
  }

  bool read_string(std::string& out) {
    const std::size_t start = ++pos_;
    for (;;) {
      if (pos_ == text_.size()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
        continue;
      }
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
    if (!is_valid_utf8(text_.substr(start, pos_ - start))) return fail("string is not UTF-8");
    ++pos_;
    return true;
  }

  bool read_number(JsonValue& out) {
    const std::size_t start = pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) return fail("unexpected character");
    if (int_digits > 1 && text_[int_start] == '0') return fail("leading zero");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("digits expected after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("digits expected in the exponent");
    }
    out.kind = JsonValue::Kind::Number;
    (void)std::from_chars(text_.data() + start, text_.data() + pos_, out.number);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

const JsonValue* JsonValue::member(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // The last one, as Firefox's JSON.parse keeps it.
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

Expected<JsonValue, std::string> parse_json(std::string_view text) { return Reader(text).document(); }

}  // namespace quorvin::doctor
