#include "response_writer.h"

#include <cstdint>
#include <cstring>

#include "json_string_scan.h"
#include "utf8.h"

namespace quorvin {
namespace {

class JsonWriter {
 public:
  // Writes into `out`, reusing its capacity.
  JsonWriter(std::string& out, std::size_t size_hint) : out_(out) {
    out_.clear();
    out_.reserve(size_hint);
  }

  void begin_object() {
    separator();
    out_.push_back('{');
    first_ = true;
  }
  void end_object() { out_.push_back('}'); first_ = false; }
  void begin_array() {
    separator();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() { out_.push_back(']'); first_ = false; }

  void key(std::string_view name) {
    separator();
    out_.push_back('"');
    out_.append(name);
    out_ += "\":";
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
    out_ += value ? "true" : "false";
  }
  void int_value(std::int64_t value) {
    separator();
    out_ += std::to_string(value);
  }

  bool string_member(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return true;
    key(name);
    return string_value(*value);
  }

  bool valid() const { return valid_; }

 private:
  void separator() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  void append_quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < n) {
      i = find_string_special(s, i, n);
      if (i == n) break;
      out_.append(text.data() + run_start, i - run_start);
      const unsigned char c = s[i];
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default: {
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escape, sizeof escape);
        }
      }
      run_start = ++i;
    }
    out_.append(text.data() + run_start, n - run_start);
    out_.push_back('"');
  }

  std::string& out_;
  bool first_ = true;
  bool valid_ = true;
};

// The encoded size when nothing needs escaping, so an answer is usually written into one
// allocation of about its own size: answers can pile up by the thousand while the browser
// reads, and their memory is most of what the bridge touches then.
std::size_t size_hint(const Response& r) {
  constexpr std::size_t kQuotesColonComma = 4;  // ,"key": around a member
  const auto string_member = [](std::string_view key, const std::optional<std::string>& value) -> std::size_t {
    return value ? key.size() + value->size() + kQuotesColonComma + 2 : 0;
  };
  std::size_t hint = sizeof("{\"id\":\"\",\"ok\":false}") - 1 + r.id.size();
  hint += string_member("error", r.error) + string_member("type", r.type) + string_member("deviceId", r.device_id);
  hint += string_member("bridgeVersion", r.bridge_version) + string_member("os", r.os);
  hint += string_member("valueB64", r.value_b64) + string_member("uuid", r.uuid);
  if (r.code) hint += sizeof(",\"code\":\"\"") - 1 + error_code_text(*r.code).size();
  if (r.powered) hint += sizeof(",\"powered\":false") - 1;
  if (r.devices) {
    hint += sizeof(",\"devices\":[]") - 1;
    for (const DeviceEntry& device : *r.devices) {
      hint += sizeof("{\"deviceId\":\"\",\"rssi\":-1234},") - 1 + device.device_id.size();
      hint += string_member("name", device.name);
    }
  }
  if (r.chars) hint += sizeof(",\"chars\":[]") - 1 + r.chars->size() * (36 + 3);
  return hint;
}

}  // namespace

std::optional<std::string> serialize_response(const Response& response) {
  std::string out;
  if (!serialize_response_into(response, out)) return std::nullopt;
  return out;
}

bool serialize_response_into(const Response& r, std::string& out) {
  JsonWriter w(out, size_hint(r));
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

}  // namespace quorvin
