#include "protocol/json/response_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "protocol/json/json_string_scan.h"
#include "protocol/json/utf8.h"

namespace quorvin {
namespace {

// Room for any 64-bit integer in decimal: a sign and up to 19 digits.
constexpr std::size_t kInt64Chars = std::numeric_limits<std::int64_t>::digits10 + 2;
// One characteristic of a `chars` list: a lower-case UUID, its quotes and a comma.
constexpr std::size_t kQuotedUuidInList = sizeof(R"("00000000-0000-0000-0000-000000000000",)") - 1;

// Where the encoding goes: a fixed span, which notes when it runs out, or a count of the
// bytes alone, which tells an answer that did not fit the room it needs.
class SpanOutput {
 public:
  explicit SpanOutput(std::span<char> out) : out_(out) {}
  void put(char c) {
    if (size_ < out_.size()) {
      out_[size_++] = c;
    } else {
      fits_ = false;
    }
  }
  void put(std::string_view text) {
    if (text.empty()) return;
    if (text.size() <= out_.size() - size_) {
      std::memcpy(out_.data() + size_, text.data(), text.size());
      size_ += text.size();
    } else {
      fits_ = false;
      size_ = out_.size();  // nothing more goes in
    }
  }
  bool fits() const { return fits_; }
  std::size_t size() const { return size_; }

 private:
  std::span<char> out_;
  std::size_t size_ = 0;
  bool fits_ = true;
};

class CountingOutput {
 public:
  void put(char) { ++size_; }
  void put(std::string_view text) { size_ += text.size(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

template <class Output>
class JsonWriter {
 public:
  explicit JsonWriter(Output& out) : out_(out) {}

  void begin_object() {
    separator();
    out_.put('{');
    first_ = true;
  }
  void end_object() {
    out_.put('}');
    first_ = false;
  }
  void begin_array() {
    separator();
    out_.put('[');
    first_ = true;
  }
  void end_array() {
    out_.put(']');
    first_ = false;
  }

  void key(std::string_view name) {
    separator();
    out_.put('"');
    out_.put(name);
    out_.put("\":");
    first_ = true;  // the value follows without a comma
  }

  bool string_value(std::string_view text) {
    separator();
    if (!is_valid_utf8(text)) {
      valid_ = false;
      return false;
    }
    append_quoted(text);
    return true;
  }
  void bool_value(bool value) {
    separator();
    out_.put(value ? "true" : "false");
  }
  void int_value(std::int64_t value) {
    separator();
    char digits[kInt64Chars];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out_.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  bool string_member(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return true;
    key(name);
    return string_value(*value);
  }

  bool valid() const { return valid_; }

 private:
  void separator() {
    if (!first_) out_.put(',');
    first_ = false;
  }

  void append_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.put('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < n) {
      i = find_string_special(s, i, n);
      if (i == n) break;
      out_.put(text.substr(run_start, i - run_start));
      const unsigned char c = s[i];
      switch (c) {
        case '"': out_.put("\\\""); break;
        case '\\': out_.put("\\\\"); break;
        case '\b': out_.put("\\b"); break;
        case '\t': out_.put("\\t"); break;
        case '\n': out_.put("\\n"); break;
        case '\f': out_.put("\\f"); break;
        case '\r': out_.put("\\r"); break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.put(std::string_view(escape, sizeof escape));
        }
      }
      run_start = ++i;
    }
    out_.put(text.substr(run_start));
    out_.put('"');
  }

  Output& out_;
  bool first_ = true;
  bool valid_ = true;
};

template <class Output>
bool write_response(const Response& r, Output& out) {
  JsonWriter<Output> w(out);
  w.begin_object();
  w.key("id");
  w.string_value(r.id);
  w.key("ok");
  w.bool_value(r.ok);
  w.string_member("error", r.error);
  if (r.code) {
    w.key("code");
    w.string_value(error_code_text(*r.code));
  }
  w.string_member("type", r.type);
  w.string_member("deviceId", r.device_id);
  w.string_member("bridgeVersion", r.bridge_version);
  w.string_member("os", r.os);
  if (r.powered) {
    w.key("powered");
    w.bool_value(*r.powered);
  }
  if (r.devices) {
    w.key("devices");
    w.begin_array();
    for (const DeviceEntry& device : *r.devices) {
      w.begin_object();
      w.key("deviceId");
      w.string_value(device.device_id);
      w.string_member("name", device.name);
      if (device.rssi) {
        w.key("rssi");
        w.int_value(*device.rssi);
      }
      w.end_object();
    }
    w.end_array();
  }
  if (r.chars) {
    w.key("chars");
    w.begin_array();
    for (const std::string& uuid : *r.chars) w.string_value(uuid);
    w.end_array();
  }
  w.string_member("valueB64", r.value_b64);
  w.string_member("uuid", r.uuid);
  w.end_object();
  return w.valid();
}

}  // namespace

std::size_t response_size_hint(const Response& r) {
  constexpr std::size_t kMemberPunctuation = sizeof(R"(,"":"")") - 1;  // around a string member's key and value
  const auto string_member = [](std::string_view key, const std::optional<std::string>& value) -> std::size_t {
    return value ? kMemberPunctuation + key.size() + value->size() : 0;
  };
  std::size_t hint = sizeof(R"({"id":"","ok":false})") - 1 + r.id.size();
  hint += string_member("error", r.error) + string_member("type", r.type) + string_member("deviceId", r.device_id);
  hint += string_member("bridgeVersion", r.bridge_version) + string_member("os", r.os);
  hint += string_member("valueB64", r.value_b64) + string_member("uuid", r.uuid);
  if (r.code) hint += sizeof(R"(,"code":"")") - 1 + error_code_text(*r.code).size();
  if (r.powered) hint += sizeof(R"(,"powered":false)") - 1;
  if (r.devices) {
    hint += sizeof(R"(,"devices":[])") - 1;
    for (const DeviceEntry& device : *r.devices) {
      // Room for a signal strength of up to four digits and its sign.
      hint += sizeof(R"({"deviceId":"","rssi":-1234},)") - 1 + device.device_id.size();
      hint += string_member("name", device.name);
    }
  }
  if (r.chars) hint += sizeof(R"(,"chars":[])") - 1 + r.chars->size() * kQuotedUuidInList;
  return hint;
}

namespace {

// Rare (an answer larger than the room given): counted in a second pass rather than slowing
// every encoding down with counting past the end.
[[gnu::noinline]] std::size_t needed_size(const Response& response) {
  CountingOutput needed;
  (void)write_response(response, needed);
  return needed.size();
}

}  // namespace

// Flattened, so that the span's position stays in a register through the whole answer
// instead of going through memory at every piece written.
[[gnu::flatten]] std::optional<std::size_t> encode_response(const Response& response, std::span<char> out) {
  SpanOutput output(out);
  if (!write_response(response, output)) return std::nullopt;
  if (output.fits()) return output.size();
  return needed_size(response);
}

std::optional<std::string> serialize_response(const Response& response) {
  std::string out(response_size_hint(response), '\0');
  const std::optional<std::size_t> needed = encode_response(response, out);
  if (!needed) return std::nullopt;
  if (*needed > out.size()) {
    out.resize(*needed);  // escapes outgrew the hint
    (void)encode_response(response, out);
  }
  out.resize(*needed);
  return out;
}

}  // namespace quorvin
