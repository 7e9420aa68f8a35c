#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/json_string_scan.h"

namespace quorvin {

inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why and where a read failed. A syntax failure is positioned where it is found: at the bytes
// consumed so far, or, when it concerns the byte about to be read, including that byte. A
// schema failure (missing, duplicate, length) is left unpositioned by whoever finds it and
// gets its position once the enclosing object or array is closed.
struct JsonFailure {
  std::string message;
  std::size_t index = 0;
  bool positioned = true;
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

// A strict reader's place in one JSON text: its bytes, whitespace, literals, strings with
// their escapes, and whole values skipped by their syntax alone, at any depth and without
// recursion. A call that fails records why in failure() and returns false; nothing throws.
class JsonCursor {
 public:
  static constexpr int kEnd = -1;

  explicit JsonCursor(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // --- bytes ------------------------------------------------------------------------------

  std::size_t index() const { return i_; }
  bool at_end() const { return i_ >= n_; }
  int peek() const { return i_ < n_ ? s_[i_] : kEnd; }
  void advance() { ++i_; }
  // The byte at the cursor, consumed; not at the end.
  unsigned char take() { return s_[i_++]; }

  // The first byte that is not whitespace (not consumed), or kEnd.
  int skip_whitespace() {
    while (i_ < n_) {
      const unsigned char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return kEnd;
  }

  // The rest of a literal whose first byte is consumed: "ull", "rue" or "alse".
  bool expect_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= n_) return fail("EOF while parsing a value");
      if (s_[i_++] != static_cast<unsigned char>(expected)) return fail("expected ident");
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

  // --- failures ---------------------------------------------------------------------------

  // Failures are the rare path: kept apart from the reading code, which stays in fewer pages.
  [[gnu::cold]] bool fail_at(std::size_t index, std::string message);
  bool fail(std::string message) { return fail_at(i_, std::move(message)); }
  bool fail_peek(std::string message) { return fail_at(std::min(n_, i_ + 1), std::move(message)); }
  [[gnu::cold]] bool fail_unpositioned(std::string message);
  // Reads the value that is there (it may itself be malformed) to name it in the message:
  // "invalid type: integer `5`, expected a string".
  [[gnu::cold]] bool fail_invalid_type(std::string_view expected);

  JsonFailure& failure() { return failure_; }
  // The failure's message with its line and column, counted in bytes from 1 and 0.
  [[gnu::cold]] std::string message_with_position() const;

  // --- strings ----------------------------------------------------------------------------

  // After the opening quote. Escapes are decoded; the result must be valid UTF-8.
  bool read_string(std::string& out);
  // Four hexadecimal digits of a \u escape.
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

  // --- skipped values (skip.cpp) ----------------------------------------------------------

  // Any value, checked for syntax only.
  bool skip_value();

 private:
  std::size_t scan_string_run(std::size_t i) const { return find_string_special(s_, i, n_); }
  bool skip_number();
  bool skip_string();

  const unsigned char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  ContainerStack containers_;
  JsonFailure failure_;
};

}  // namespace quorvin
