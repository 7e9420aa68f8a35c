// A session of bodies against one simulated phone, so that state left by one request (a
// connection, stored values, subscriptions) meets every later one. Bodies are separated by the
// byte 0xFF, which no UTF-8 text contains.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "protocol/allowlist.h"
#include "protocol/base64.h"
#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "protocol/mock_backend.h"
#include "protocol/op_error.h"
#include "protocol/request_reader.h"
#include "support/json_check.h"

namespace {

using quorvin::fuzzing::require;
using quorvin::testing_support::JsonScanner;

constexpr char kSeparator = '\xFF';

const std::set<std::string, std::less<>>& known_codes() {
  static const std::set<std::string, std::less<>> codes = [] {
    std::set<std::string, std::less<>> all;
    for (int k = 0; k <= static_cast<int>(quorvin::ErrorCode::CallerNotAllowed); ++k) {
      all.emplace(quorvin::error_code_text(static_cast<quorvin::ErrorCode>(k)));
    }
    return all;
  }();
  return codes;
}

struct Members {
  std::vector<std::pair<std::string, std::string_view>> list;

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& member : list) n += member.first == name ? 1 : 0;
    return n;
  }
  std::string_view raw(std::string_view name) const {
    for (const auto& member : list) {
      if (member.first == name) return member.second;
    }
    return {};
  }
  std::optional<std::string> text(std::string_view name) const {
    return count(name) == 1 ? JsonScanner::string_literal(raw(name)) : std::nullopt;
  }
};

Members members_of(const std::string& json, std::string_view what) {
  const std::string problem = JsonScanner::problem(json);
  require(problem.empty(), what, problem + ": " + json);
  auto list = JsonScanner::object_members(json);
  require(list.has_value(), "a frame body is a JSON object", json);
  return Members{std::move(*list)};
}

void check_push(const std::string& push) {
  const Members m = members_of(push, "every push is well-formed JSON");
  require(m.text("id") == "", "a push has one empty id", push);
  require(m.count("ok") == 1 && m.raw("ok") == "true", "a push is ok", push);
  require(m.text("type") == "notify", "a push is a notify", push);
  require(m.text("deviceId").has_value(), "a push names its device", push);
  const auto uuid = m.text("uuid");
  require(uuid && quorvin::is_allowed_char(*uuid), "a push names an allowlisted characteristic", push);
  const auto value = m.text("valueB64");
  require(value && quorvin::base64_decode(*value).has_value(), "a push carries decodable Base64", push);
}

class Session {
 public:
  Session() {
    mock_.set_notifier(quorvin::make_notifier(
        [this](std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value) {
          const auto push = quorvin::serialize_response(quorvin::notify_reply({device_id, uuid, value}));
          require(push.has_value(), "every push serialises", uuid);
          pushes_.push_back(*push);
        }));
  }

  void send(std::string_view body) {
    pushes_.clear();
    const quorvin::Response reply = quorvin::dispatch_frame(mock_, body);
    const auto answer = quorvin::serialize_response(reply);
    require(answer.has_value(), "every answer serialises", body);
    const Members m = members_of(*answer, "every answer is well-formed JSON");

    require(m.count("id") == 1, "an answer has exactly one id", *answer);
    const auto id = m.text("id");
    require(id.has_value(), "the id is a string", *answer);
    require(m.count("ok") == 1 && (m.raw("ok") == "true" || m.raw("ok") == "false"), "ok is one boolean", *answer);
    const bool ok = m.raw("ok") == "true";
    std::optional<std::string> code;
    if (!ok) {
      code = m.text("code");
      require(code && known_codes().contains(*code), "a failure carries a known code", *answer);
      require(m.text("error").has_value(), "a failure carries an error text", *answer);
    } else {
      require(m.count("code") == 0 && m.count("error") == 0, "a success carries no error", *answer);
    }

    // The answer agrees with what the reader makes of the body on its own.
    const auto request = quorvin::parse_request(body);
    if (code == "bad-json") {
      require(id == "", "a bad-json answer has an empty id", *answer);
      require(!request.has_value(), "bad-json only for bodies the reader refuses", *answer);
      require(m.text("error") == "invalid request JSON: " + request.error(), "bad-json quotes the reader", *answer);
    } else {
      require(request.has_value(), "a body the reader refuses gets bad-json", *answer);
      require(id == request->id, "the answer carries the request's id", *answer);
    }

    for (const std::string& push : pushes_) check_push(push);
    if (!pushes_.empty()) {
      require(ok && (request->type == "write" || request->type == "subscribe"),
              "only a successful write or subscribe pushes", body);
    }

    // The only state the answers alone reveal: whether a device is connected.
    const bool needs_device =
        request.has_value() && (request->type == "read" || request->type == "write" || request->type == "subscribe");
    if (code == "not-connected") require(!connected_, "not-connected only without a connection", body);
    if (ok && needs_device) require(connected_, "characteristic operations succeed only when connected", body);
    if (ok && request->type == "connect") connected_ = true;
    if (ok && request->type == "disconnect") connected_ = false;
  }

 private:
  quorvin::MockBackend mock_;
  std::vector<std::string> pushes_;
  bool connected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Session session;
  for (;;) {
    const std::size_t end = input.find(kSeparator);
    session.send(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return 0;
}
