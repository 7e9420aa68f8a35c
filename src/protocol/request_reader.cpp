#include "protocol/request_reader.h"

#include "protocol/json/cursor.h"

namespace quorvin {
namespace {

enum class Field { Id, Type, DeviceId, Uuid, ValueB64, WithResponse, Unknown };
constexpr int kFieldCount = 6;
constexpr std::string_view kFieldNames[kFieldCount] = {"id", "type", "deviceId", "uuid", "valueB64", "withResponse"};
constexpr int kEnd = JsonCursor::kEnd;

Field field_named(std::string_view key) {
  for (int f = 0; f < kFieldCount; ++f) {
    if (key == kFieldNames[f]) return static_cast<Field>(f);
  }
  return Field::Unknown;
}

// The Request schema over a JSON cursor: an object of known members in any order (others
// skipped), or an array of them in member order.
class RequestReader {
 public:
  explicit RequestReader(std::string_view body) : c_(body) {}

  Expected<Request, std::string> read() {
    if (!read_request()) return unexpected(c_.message_with_position());
    return std::move(request_);
  }

 private:
  bool read_request() {
    const int c = c_.skip_whitespace();
    if (c == kEnd) return c_.fail_peek("EOF while parsing a value");
    bool ok;
    if (c == '[') {
      c_.advance();
      ok = close_container(read_positional(), &RequestReader::end_array);
    } else if (c == '{') {
      c_.advance();
      ok = close_container(read_members(), &RequestReader::end_object);
    } else {
      return c_.fail_invalid_type("struct Request");
    }
    if (!ok) return false;
    if (c_.skip_whitespace() != kEnd) return c_.fail_peek("trailing characters");
    return true;
  }

  // The closing bracket is consumed even after a schema failure, whose position it sets.
  bool close_container(bool contents_ok, bool (RequestReader::*end)()) {
    if (contents_ok) return (this->*end)();
    if (!c_.failure().positioned) {
      std::string message = std::move(c_.failure().message);
      (void)(this->*end)();
      c_.fail_at(c_.index(), std::move(message));
    }
    return false;
  }

  bool end_object() {
    const int c = c_.skip_whitespace();
    if (c == '}') {
      c_.advance();
      return true;
    }
    if (c == ',') return c_.fail_peek("trailing comma");
    if (c == kEnd) return c_.fail_peek("EOF while parsing an object");
    return c_.fail_peek("trailing characters");
  }

  bool end_array() {
    const int c = c_.skip_whitespace();
    if (c == ']') {
      c_.advance();
      return true;
    }
    if (c == ',') {
      c_.advance();
      return c_.skip_whitespace() == ']' ? c_.fail_peek("trailing comma") : c_.fail_peek("trailing characters");
    }
    if (c == kEnd) return c_.fail_peek("EOF while parsing a list");
    return c_.fail_peek("trailing characters");
  }

  enum class Step { Element, Closed, Failed };

  // Moves to the next element of the object or array being read, past its comma. Closed when
  // the closing bracket comes instead (it is left to be consumed).
  Step next_element(int close, bool& first) {
    int c = c_.skip_whitespace();
    if (c == close) return Step::Closed;
    const bool object = close == '}';
    if (c == ',' && !first) {
      c_.advance();
      c = c_.skip_whitespace();
    } else if (c == kEnd) {
      c_.fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
      return Step::Failed;
    } else if (first) {
      first = false;
    } else {
      c_.fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      return Step::Failed;
    }
    if (c == close || c == kEnd) {
      c_.fail_peek(c == close ? "trailing comma" : "EOF while parsing a value");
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
      if (c_.peek() != '"') return c_.fail_peek("key must be a string");
      c_.advance();
      if (!c_.read_string(key_)) return false;

      const Field field = field_named(key_);
      if (field != Field::Unknown) {
        const int f = static_cast<int>(field);
        // A null counts as given: a second occurrence is refused all the same.
        if (seen[f]) return c_.fail_unpositioned("duplicate field `" + std::string(kFieldNames[f]) + "`");
        seen[f] = true;
      }
      if (!c_.expect_colon()) return false;
      if (!(field == Field::Unknown ? c_.skip_value() : read_field(field))) return false;
    }
    if (!seen[static_cast<int>(Field::Id)]) return c_.fail_unpositioned("missing field `id`");
    if (!seen[static_cast<int>(Field::Type)]) return c_.fail_unpositioned("missing field `type`");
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
          return c_.fail_unpositioned("invalid length " + std::to_string(k) +
                                      ", expected struct Request with 6 elements");
        }
        continue;
      }
      if (!read_field(static_cast<Field>(k))) return false;
    }
    return true;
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
    return c_.skip_value();
  }

  bool read_string_value(std::string& out) {
    const int c = c_.skip_whitespace();
    if (c == kEnd) return c_.fail_peek("EOF while parsing a value");
    if (c != '"') return c_.fail_invalid_type("a string");
    c_.advance();
    return c_.read_string(out);
  }

  bool read_optional_string(std::optional<std::string>& out) {
    if (c_.skip_whitespace() == 'n') {
      c_.advance();
      out.reset();
      return c_.expect_ident("ull");
    }
    out.emplace();
    return read_string_value(*out);
  }

  bool read_optional_bool(std::optional<bool>& out) {
    if (c_.skip_whitespace() == 'n') {
      c_.advance();
      out.reset();
      return c_.expect_ident("ull");
    }
    const int c = c_.skip_whitespace();
    if (c == kEnd) return c_.fail_peek("EOF while parsing a value");
    if (c == 't' || c == 'f') {
      c_.advance();
      out = c == 't';
      return c_.expect_ident(c == 't' ? "rue" : "alse");
    }
    return c_.fail_invalid_type("a boolean");
  }

  JsonCursor c_;
  Request request_;
  std::string key_;
};

}  // namespace

Expected<Request, std::string> parse_request(std::string_view body) { return RequestReader(body).read(); }

}  // namespace quorvin
