#include "protocol/json/cursor.h"

namespace quorvin {

bool JsonCursor::skip_value() {
  containers_.clear();
  for (;;) {
    const int c = skip_whitespace();
    if (c == kEnd) return fail_peek("EOF while parsing a value");
    int container = 0;
    // One line per kind of value: the table reads as JSON's grammar does.
    // clang-format off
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
    // clang-format on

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

bool JsonCursor::skip_number() {
  const int c = i_ < n_ ? s_[i_++] : 0;
  if (c == '0') {
    if (is_ascii_digit(peek())) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_ascii_digit(peek())) ++i_;
  } else {
    return fail("invalid number");
  }
  int p = peek();
  if (p == '.') {
    ++i_;
    if (!is_ascii_digit(peek())) return fail_peek("invalid number");
    while (is_ascii_digit(peek())) ++i_;
    p = peek();
  }
  if (p == 'e' || p == 'E') {
    ++i_;
    const int sign = peek();
    if (sign == '+' || sign == '-') ++i_;
    if (!is_ascii_digit(peek())) {
      if (i_ < n_) ++i_;
      return fail("invalid number");
    }
    while (is_ascii_digit(peek())) ++i_;
  }
  return true;
}

// Skipped strings need valid escapes and no raw control characters, not valid UTF-8.
bool JsonCursor::skip_string() {
  for (;;) {
    i_ = scan_string_run(i_);
    if (i_ == n_) return fail("EOF while parsing a string");
    const unsigned char c = s_[i_++];
    if (c == '"') return true;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (i_ >= n_) return fail("EOF while parsing a string");
    // clang-format off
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
    // clang-format on
  }
}

}  // namespace quorvin
