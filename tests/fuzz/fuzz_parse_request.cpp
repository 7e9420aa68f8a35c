// Any body a browser can send: the reader either yields a request whose texts can be written
// back out, or a positioned message that becomes a well-formed bad-json answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/json/response_writer.h"
#include "protocol/messages.h"
#include "protocol/request_reader.h"
#include "support/json_check.h"

namespace {

using quorvin::Request;
using quorvin::fuzzing::require;
using quorvin::testing_support::is_utf8;
using quorvin::testing_support::json_quoted;
using quorvin::testing_support::JsonScanner;

bool parse_decimal(std::string_view digits, std::size_t& out) {
  if (digits.empty() || digits.size() > 18) return false;
  out = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

// "<what> at line L column C", L and C naming a place that exists in the body.
void check_failure_position(std::string_view body, std::string_view message) {
  constexpr std::string_view kLine = " at line ";
  constexpr std::string_view kColumn = " column ";
  const std::size_t at = message.rfind(kLine);
  require(at != std::string_view::npos && at > 0, "failure message ends with a position", message);
  const std::string_view position = message.substr(at + kLine.size());
  const std::size_t column_at = position.find(kColumn);
  require(column_at != std::string_view::npos, "position has a column", message);
  std::size_t line = 0;
  std::size_t column = 0;
  require(parse_decimal(position.substr(0, column_at), line), "line is a plain number", message);
  require(parse_decimal(position.substr(column_at + kColumn.size()), column), "column is a plain number, last",
          message);

  const auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  require(line >= 1 && line <= lines, "line exists in the body", message);
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) start = body.find('\n', start) + 1;
  const std::size_t end = std::min(body.find('\n', start), body.size());
  require(column <= end - start, "column lies within its line", message);
}

void check_bad_json_answer(std::string_view message) {
  const std::string text = "invalid request JSON: " + std::string(message);
  const auto answer = quorvin::serialize_response(quorvin::error_reply("", quorvin::ErrorCode::BadJson, text));
  require(answer.has_value(), "a bad-json answer always serialises", message);
  const std::string problem = JsonScanner::problem(*answer);
  require(problem.empty(), "bad-json answer is well-formed JSON", problem + ": " + *answer);
  const auto members = JsonScanner::object_members(*answer);
  require(members.has_value() && members->size() == 4, "bad-json answer has id, ok, error, code", *answer);
  require((*members)[0].first == "id" && (*members)[0].second == R"("")", "bad-json id is empty", *answer);
  require((*members)[1].first == "ok" && (*members)[1].second == "false", "bad-json ok is false", *answer);
  require((*members)[2].first == "error" && JsonScanner::string_literal((*members)[2].second) == text,
          "bad-json error carries the reader's message unchanged", *answer);
  require((*members)[3].first == "code" && (*members)[3].second == R"("bad-json")", "bad-json code", *answer);
}

std::string optional_text(const std::optional<std::string>& value, bool escape) {
  return value ? json_quoted(*value, escape) : "null";
}

// The same request written by this test in both accepted forms must read back identically.
void check_round_trip(const Request& request) {
  std::string object = "{\"id\":" + json_quoted(request.id, true) + ",\"type\":" + json_quoted(request.type, true);
  if (request.device_id) object += ",\"deviceId\":" + json_quoted(*request.device_id, true);
  if (request.uuid) object += ",\"uuid\":" + json_quoted(*request.uuid, true);
  if (request.value_b64) object += ",\"valueB64\":" + json_quoted(*request.value_b64, true);
  if (request.with_response) object += std::string(",\"withResponse\":") + (*request.with_response ? "true" : "false");
  object += "}";
  const auto from_object = quorvin::parse_request(object);
  require(from_object.has_value() && *from_object == request, "request rewritten as an escaped object reads back",
          object);

  std::string array = "[" + json_quoted(request.id) + "," + json_quoted(request.type) + "," +
                      optional_text(request.device_id, false) + "," + optional_text(request.uuid, false) + "," +
                      optional_text(request.value_b64, false) + "," +
                      (request.with_response ? (*request.with_response ? "true" : "false") : "null") + "]";
  const auto from_array = quorvin::parse_request(array);
  require(from_array.has_value() && *from_array == request, "request rewritten as an array reads back", array);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = quorvin::parse_request(body);
  if (!parsed) {
    check_failure_position(body, parsed.error());
    check_bad_json_answer(parsed.error());
    return 0;
  }
  // Skipped members are checked for syntax only, so their strings may hold any bytes.
  const std::string problem = JsonScanner::problem(body, JsonScanner::Strings::Lenient);
  require(problem.empty(), "only JSON text is accepted", problem);
  const Request& request = *parsed;
  require(is_utf8(request.id), "id is UTF-8", request.id);
  require(is_utf8(request.type), "type is UTF-8", request.type);
  for (const auto* text : {&request.device_id, &request.uuid, &request.value_b64}) {
    require(!*text || is_utf8(**text), "optional text is UTF-8", text->value_or(""));
  }
  check_round_trip(request);
  return 0;
}
