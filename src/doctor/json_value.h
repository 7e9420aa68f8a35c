#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace quorvin::doctor {

// A parsed JSON document, kept just well enough to judge a host manifest by.
struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;   // an array's elements, or an object's values
  std::vector<std::string> keys;  // an object's member names, parallel to items

  // The value of the last member named `key`, or null when this is no object or has none.
  const JsonValue* member(std::string_view key) const;
};

// Strict RFC 8259 text: one value, nothing but white space around it. The error names what
// was wrong and the byte offset where the reader stopped.
Expected<JsonValue, std::string> parse_json(std::string_view text);

}  // namespace quorvin::doctor
