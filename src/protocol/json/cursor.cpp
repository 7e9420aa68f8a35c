#include "protocol/json/cursor.h"

#include "protocol/json/number.h"
#include "protocol/json/utf8.h"
#include "protocol/json/value_text.h"

namespace quorvin {
namespace {

// Decoded string text: escapes are collected in a small block that is appended in one go,
// so a string full of escapes is not grown a byte at a time.
class DecodedText {
 public:
  explicit DecodedText(std::string& out) : out_(out) {}

  [[gnu::always_inline]] void append(std::string_view raw) {
    flush();
    out_.append(raw);
  }
  [[gnu::always_inline]] void push(char c) {
    if (used_ == sizeof block_) flush();
    block_[used_++] = c;
  }
  [[gnu::always_inline]] void push_code_point(std::uint32_t cp) {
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

// Inlined into the string loop, which runs them every few bytes of an escaped string.
[[gnu::always_inline]] inline bool read_unicode_escape(JsonCursor& c, DecodedText& out) {
  std::uint32_t unit = 0;
  if (!c.read_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return c.fail("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    out.push_code_point(unit);
    return true;
  }
  // A leading surrogate must be followed at once by an escaped trailing one.
  for (const unsigned char expected : {'\\', 'u'}) {
    if (c.at_end()) return c.fail("EOF while parsing a string");
    if (c.take() != expected) return c.fail("unexpected end of hex escape");
  }
  std::uint32_t trail = 0;
  if (!c.read_hex4(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return c.fail("lone leading surrogate in hex escape");
  out.push_code_point((((unit - 0xD800) << 10) | (trail - 0xDC00)) + 0x10000);
  return true;
}

// After the backslash.
[[gnu::always_inline]] inline bool read_escape(JsonCursor& c, DecodedText& out) {
  if (c.at_end()) return c.fail("EOF while parsing a string");
  switch (c.take()) {
    case '"': out.push('"'); return true;
    case '\\': out.push('\\'); return true;
    case '/': out.push('/'); return true;
    case 'b': out.push('\b'); return true;
    case 'f': out.push('\f'); return true;
    case 'n': out.push('\n'); return true;
    case 'r': out.push('\r'); return true;
    case 't': out.push('\t'); return true;
    case 'u': return read_unicode_escape(c, out);
    default: return c.fail("invalid escape");
  }
}

}  // namespace

bool JsonCursor::fail_at(std::size_t index, std::string message) {
  failure_.message = std::move(message);
  failure_.index = index;
  failure_.positioned = true;
  return false;
}

bool JsonCursor::fail_unpositioned(std::string message) {
  failure_.message = std::move(message);
  failure_.positioned = false;
  return false;
}

std::string JsonCursor::message_with_position() const {
  std::size_t line_start = failure_.index;
  while (line_start > 0 && s_[line_start - 1] != '\n') --line_start;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(s_, s_ + line_start, '\n'));
  return failure_.message + " at line " + std::to_string(line) + " column " +
         std::to_string(failure_.index - line_start);
}

bool JsonCursor::fail_invalid_type(std::string_view expected) {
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
      JsonNumber number;
      if (!read_number(*this, false, number)) return false;
      found = number.describe();
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      JsonNumber number;
      if (!read_number(*this, true, number)) return false;
      found = number.describe();
      break;
    }
    case '"': {
      ++i_;
      std::string text;
      if (!read_string(text)) return false;
      found = "string " + debug_quoted(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonCursor::read_string(std::string& out) {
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
    if (!read_escape(*this, text)) return false;
    run_end = scan_string_run(i_);
  }
}

}  // namespace quorvin
