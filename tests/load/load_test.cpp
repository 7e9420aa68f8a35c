// The built executable under one long, mixed stream of frames, written in one go: every frame
// must get exactly one whole answer, in order, with each push right before the answer of the
// request that caused it. The expected stream is worked out by this test from a model of the
// simulated phone kept as small as the requests below need: a connection, stored values, and
// subscriptions, with a write to ...c1 answered by the phone on ...c2.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/bridge_runner.h"
#include "support/json_check.h"

namespace {

using quorvin::testing_support::BridgeRun;
using quorvin::testing_support::json_quoted;
using quorvin::testing_support::JsonScanner;
using quorvin::testing_support::run_bridge;

constexpr std::size_t kFrameLimit = 1024 * 1024;
constexpr std::size_t kFrames = 100000;

constexpr std::string_view kUuidPrefix = "ae55be01-c0de-e5c1-b1e1-0000000000";
const std::string kEchoSource = std::string(kUuidPrefix) + "c1";
const std::string kEchoTarget = std::string(kUuidPrefix) + "c2";
const std::string kPlain = std::string(kUuidPrefix) + "03";
const std::string kNameChar = std::string(kUuidPrefix) + "20";
constexpr std::string_view kMockName = "Quorvin (mock)";
constexpr std::string_view kEchoPrefix = "MOCK-RESP:";

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string frame(std::string_view body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &length, 4);
  out.append(body);
  return out;
}

struct Push {
  std::string device_id;
  std::string uuid;
  std::string value;  // raw bytes
};

struct Step {
  std::string body;
  std::vector<Push> pushes;  // expected right before the answer
  std::string id;            // expected answer id (decoded)
  bool ok = true;
  std::string code;                  // when !ok
  std::vector<std::string> members;  // further members the answer must carry
  std::optional<std::string> value;  // read: the expected value bytes
};

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Builds the request stream and what must come back for it.
class Script {
 public:
  explicit Script(std::uint32_t seed) : random_(seed) {}

  std::vector<Step> build() {
    std::vector<Step> steps;
    steps.reserve(kFrames);
    for (std::size_t k = 0; k < kFrames; ++k) steps.push_back(next(k));
    return steps;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string id_for(std::size_t k) {
    std::string id = "L";
    id += std::to_string(k);
    if (pick(500) == 0) {
      // Long ids with characters the answer must escape or carry raw.
      static constexpr std::string_view kPieces[] = {"a",    "\"", "\\", "\n", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                                     "\x01", "/"};
      const std::size_t length = 1 + pick(64 * 1024);
      while (id.size() < length) id += kPieces[pick(std::size(kPieces))];
    }
    return id;
  }

  // Object form, or the array form when `array` and only leading members are given.
  static std::string request(const std::string& id, std::string_view type,
                             std::optional<std::string_view> device = std::nullopt,
                             std::optional<std::string_view> uuid = std::nullopt,
                             std::optional<std::string_view> value_b64 = std::nullopt,
                             std::optional<bool> with_response = std::nullopt, bool array = false) {
    if (array) {
      std::string body = "[" + json_quoted(id) + "," + json_quoted(type);
      if (device || uuid || value_b64 || with_response) body += "," + (device ? json_quoted(*device) : "null");
      if (uuid || value_b64 || with_response) body += "," + (uuid ? json_quoted(*uuid) : "null");
      if (value_b64 || with_response) body += "," + (value_b64 ? json_quoted(*value_b64) : "null");
      if (with_response) body += std::string(",") + (*with_response ? "true" : "false");
      return body + "]";
    }
    std::string body = "{\"type\": " + json_quoted(type) + ", \"id\":" + json_quoted(id, true);
    if (device) body += ",\"deviceId\":" + json_quoted(*device);
    if (uuid) body += ",\"uuid\":" + json_quoted(*uuid);
    if (value_b64) body += ",\"valueB64\":" + json_quoted(*value_b64);
    if (with_response) body += std::string(",\"withResponse\":") + (*with_response ? "true" : "false");
    return body + "}";
  }

  Step failure(std::string body, std::string id, std::string code) {
    Step step;
    step.body = std::move(body);
    step.id = std::move(id);
    step.ok = false;
    step.code = std::move(code);
    return step;
  }

  Step bad_json(std::string body) { return failure(std::move(body), "", "bad-json"); }

  std::string random_bytes(std::size_t max) {
    std::string bytes(pick(max + 1), '\0');
    for (char& c : bytes) c = static_cast<char>(pick(256));
    return bytes;
  }

  // What every generated request has: its id, its form and the device it names.
  struct Draw {
    std::size_t k;
    std::string id;
    bool array;          // the array form
    std::string device;  // the connected device, or one never connected
  };
  using Generator = Step (Script::*)(const Draw&);
  struct Kind {
    Generator generate;
    std::size_t share;  // out of kShares
  };
  static constexpr std::size_t kShares = 20;

  Step next(std::size_t k) {
    // A few ids so long that only just the answer still fits a frame.
    if (k == 10000 || k == 50000 || k == kFrames - 1) return longest_status(k);
    Draw draw{k, id_for(k), false, {}};
    draw.array = pick(4) == 0;
    draw.device = connected_ ? device_ : "mock-phone-0001";
    static constexpr Kind kKinds[] = {
        {&Script::status, 3},      {&Script::scan, 1},        {&Script::connect_or_disconnect, 1},
        {&Script::write, 4},       {&Script::subscribe, 2},   {&Script::read, 2},
        {&Script::malformed, 2},   {&Script::empty, 1},       {&Script::unknown_op, 1},
        {&Script::missing_arg, 1}, {&Script::not_allowed, 1}, {&Script::skipped_or_bad_base64, 1},
    };
    static_assert([] {
      std::size_t shares = 0;
      for (const Kind& kind : kKinds) shares += kind.share;
      return shares == kShares;
    }());
    std::size_t slot = pick(kShares);
    for (const Kind& kind : kKinds) {
      if (slot < kind.share) return (this->*kind.generate)(draw);
      slot -= kind.share;
    }
    return status(draw);  // not reached: the shares cover every slot
  }

  Step longest_status(std::size_t k) {
    const std::string id = "L" + std::to_string(k) + "-" + std::string(kFrameLimit - 200, 'n');
    return Step{request(id, "status"), {}, id, true, {}, {"bridgeVersion", "os", "powered"}, {}};
  }

  Step status(const Draw& d) {
    return Step{
        request(d.id, "status", {}, {}, {}, {}, d.array), {}, d.id, true, {}, {"bridgeVersion", "os", "powered"}, {}};
  }

  Step scan(const Draw& d) {
    return Step{request(d.id, "scan", {}, {}, {}, {}, d.array), {}, d.id, true, {}, {"devices"}, {}};
  }

  // Connects to a new device, or disconnects the connected one.
  Step connect_or_disconnect(const Draw& d) {
    if (connected_) {
      subscriptions_.clear();
      connected_ = false;
      return Step{request(d.id, "disconnect", device_, {}, {}, {}, d.array), {}, d.id, true, {}, {}, {}};
    }
    device_ = "dev-" + std::to_string(d.k);
    connected_ = true;
    values_[kNameChar] = kMockName;
    return Step{request(d.id, "connect", device_, {}, {}, {}, d.array), {}, d.id, true, {}, {"chars"}, {}};
  }

  // A write to ...c1 is answered by the phone on ...c2, pushed when subscribed.
  Step write(const Draw& d) {
    const std::string& uuid = pick(3) == 0 ? kPlain : kEchoSource;
    const std::string value = random_bytes(40);
    const std::optional<bool> with_response = pick(3) == 0 ? std::nullopt : std::optional<bool>(pick(2) == 0);
    const std::string body =
        request(d.id, "write", d.device, pick(4) == 0 ? upper(uuid) : uuid, base64(value), with_response, d.array);
    if (!connected_) return failure(body, d.id, "not-connected");
    Step step{body, {}, d.id, true, {}, {}, {}};
    values_[uuid] = value;
    if (uuid == kEchoSource) {
      values_[kEchoTarget] = std::string(kEchoPrefix) + value;
      if (subscriptions_.contains(kEchoTarget)) step.pushes.push_back({device_, kEchoTarget, values_[kEchoTarget]});
    }
    return step;
  }

  // The phone pushes a characteristic's value at once when it has one.
  Step subscribe(const Draw& d) {
    static const std::string* const kTargets[] = {&kEchoTarget, &kPlain, &kNameChar};
    const std::string& uuid = *kTargets[pick(3)];
    const std::string body = request(d.id, "subscribe", d.device, pick(4) == 0 ? upper(uuid) : uuid, {}, {}, d.array);
    if (!connected_) return failure(body, d.id, "not-connected");
    Step step{body, {}, d.id, true, {}, {}, {}};
    subscriptions_.insert(uuid);
    if (!values_[uuid].empty()) step.pushes.push_back({device_, uuid, values_[uuid]});
    return step;
  }

  Step read(const Draw& d) {
    static const std::string* const kTargets[] = {&kEchoTarget, &kPlain, &kNameChar, &kEchoSource};
    const std::string& uuid = *kTargets[pick(4)];
    const std::string body = request(d.id, "read", d.device, uuid, {}, {}, d.array);
    if (!connected_) return failure(body, d.id, "not-connected");
    return Step{body, {}, d.id, true, {}, {"uuid"}, values_[uuid]};
  }

  // Frames the reader refuses: known traps, or garbage that cannot open an object or an array.
  Step malformed(const Draw&) {
    static const std::string kMalformed[] = {
        R"({"id":"a"})",
        R"({"id":"x","type":"status","id":"y"})",
        R"(["x"])",
        R"({"id":1e5x})",
        R"({"id":1e999,)",
        R"({"id":"\ud800\u0041","type":"status"})",
        "{\"id\":\"\xff\",\"type\":\"status\"}",
        "\xef\xbb\xbf{\"id\":\"b\",\"type\":\"status\"}",
        R"({"id":"t","type":"status",})",
        R"({"id":"t","type":"status"} {})",
        "null",
        R"({})",
        R"({"id":"w","type":"write","withResponse":"yes"})",
        std::string(20000, '['),
        "{\"id\":\"c\x01\",\"type\":\"status\"}",
    };
    if (pick(3) == 0) {
      std::string garbage = random_bytes(60);
      if (garbage.empty() || garbage[0] == '{' || garbage[0] == '[' || garbage[0] == ' ' || garbage[0] == '\t' ||
          garbage[0] == '\n' || garbage[0] == '\r') {
        garbage.insert(0, "x");
      }
      return bad_json(garbage);
    }
    return bad_json(kMalformed[pick(std::size(kMalformed))]);
  }

  Step empty(const Draw&) { return bad_json(""); }

  Step unknown_op(const Draw& d) {
    return failure(request(d.id, "reboot", {}, {}, {}, {}, d.array), d.id, "unknown-op");
  }

  Step missing_arg(const Draw& d) {
    return failure(request(d.id, pick(2) == 0 ? "read" : "connect", {}, {}, {}, {}, d.array), d.id, "missing-arg");
  }

  Step not_allowed(const Draw& d) {
    return failure(request(d.id, "read", d.device, "0000180f-0000-1000-8000-00805f9b34fb", {}, {}, d.array), d.id,
                   "uuid-not-allowed");
  }

  // Valid only after skipping deep unknown members; bad Base64 never reaches the phone.
  Step skipped_or_bad_base64(const Draw& d) {
    if (pick(2) == 0) {
      const std::string body = "{\"id\":" + json_quoted(d.id) + ",\"x\":" + std::string(5000, '[') +
                               std::string(5000, ']') + ",\"type\":\"status\"}";
      return Step{body, {}, d.id, true, {}, {"bridgeVersion", "os", "powered"}, {}};
    }
    return failure(request(d.id, "write", d.device, kEchoSource, "aGVsbG9=", {}, d.array), d.id, "bad-base64");
  }

  std::mt19937 random_;
  bool connected_ = false;
  std::string device_;
  std::map<std::string, std::string> values_;
  std::set<std::string> subscriptions_;
};

using Members = std::vector<std::pair<std::string, std::string_view>>;

std::optional<std::string> text_member(const Members& members, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, raw] : members) {
    if (key != name) continue;
    if (found) return std::nullopt;  // twice is as bad as not at all
    found = JsonScanner::string_literal(raw);
    if (!found) return std::nullopt;
  }
  return found;
}

std::size_t count_member(const Members& members, std::string_view name) {
  std::size_t n = 0;
  for (const auto& member : members) n += member.first == name ? 1 : 0;
  return n;
}

// Splits the output into frame bodies; a torn frame at the end fails the test.
std::vector<std::string_view> split_frames(std::string_view stream) {
  std::vector<std::string_view> frames;
  while (!stream.empty()) {
    std::uint32_t length = 0;
    if (stream.size() < 4) {
      ADD_FAILURE() << "output ends inside a length prefix";
      break;
    }
    std::memcpy(&length, stream.data(), 4);
    if (stream.size() - 4 < length) {
      ADD_FAILURE() << "output ends inside a frame of " << length << " bytes";
      break;
    }
    frames.push_back(stream.substr(4, length));
    stream.remove_prefix(4 + std::size_t{length});
  }
  return frames;
}

std::string excerpt(std::string_view text) {
  return text.size() <= 300 ? std::string(text) : std::string(text.substr(0, 300)) + "...";
}

TEST(BridgeLoad, AnswersEveryFrameOfALongMixedStreamInOrderWithItsPushes) {
  const std::vector<Step> steps = Script(20240611).build();
  BridgeRun run;
  run.arguments = {"--mock"};
  run.timeout_ms = 240000;
  // Each frame is checked member by member below; the process tests hold every kind to the schema.
  run.check_frames_against_schema = false;
  std::size_t push_count = 0;
  for (const Step& step : steps) {
    ASSERT_LE(step.body.size(), kFrameLimit);
    run.input += frame(step.body);
    push_count += step.pushes.size();
  }
  // The mix must really contain what this test is about.
  ASSERT_GT(push_count, 1000u);

  const auto result = run_bridge(run);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.error.find("read error"), std::string::npos) << excerpt(result.error);

  const std::vector<std::string_view> frames = split_frames(result.output);
  EXPECT_EQ(frames.size(), steps.size() + push_count) << "one answer per frame plus the pushes";

  std::size_t next = 0;
  int failures = 0;
  const auto fail = [&](std::size_t k, std::string_view what, std::string_view frame_text) {
    ADD_FAILURE() << "frame " << k << " (" << excerpt(steps[k].body) << "): " << what << "\n  got "
                  << excerpt(frame_text);
    return ++failures < 20;
  };
  const auto take = [&](std::size_t k) -> std::optional<std::string_view> {
    if (next < frames.size()) return frames[next++];
    ADD_FAILURE() << "output ends before the answer to frame " << k << " (" << excerpt(steps[k].body) << ")";
    return std::nullopt;
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    for (const Push& push : step.pushes) {
      const auto taken = take(k);
      if (!taken) return;
      const std::string_view text = *taken;
      const auto members = JsonScanner::object_members(text);
      const bool matches =
          members && members->size() == 6 && text_member(*members, "id") == "" && count_member(*members, "ok") == 1 &&
          (*members)[1].second == "true" && text_member(*members, "type") == "notify" &&
          text_member(*members, "deviceId") == push.device_id && text_member(*members, "uuid") == push.uuid &&
          text_member(*members, "valueB64") == base64(push.value);
      if (!matches && !fail(k, "expected the push for " + push.uuid + " = " + base64(push.value), text)) return;
    }
    const auto taken = take(k);
    if (!taken) return;
    const std::string_view text = *taken;
    ASSERT_LE(text.size(), kFrameLimit);
    const std::string problem = JsonScanner::problem(text);
    if (!problem.empty() && !fail(k, "answer is not well-formed JSON: " + problem, text)) return;
    const auto members = JsonScanner::object_members(text);
    if (!members) continue;
    bool good = members->size() >= 2 && (*members)[0].first == "id" && (*members)[1].first == "ok" &&
                count_member(*members, "id") == 1 && text_member(*members, "id") == step.id &&
                count_member(*members, "ok") == 1 && (*members)[1].second == (step.ok ? "true" : "false");
    if (good && !step.ok) {
      good = text_member(*members, "code") == step.code && text_member(*members, "error").has_value();
      if (step.code == "bad-json") good = good && text_member(*members, "error")->starts_with("invalid request JSON: ");
    }
    if (good && step.ok) {
      good = count_member(*members, "code") == 0 && count_member(*members, "error") == 0;
      for (const std::string& name : step.members) good = good && count_member(*members, name) == 1;
      if (step.value) good = good && text_member(*members, "valueB64") == base64(*step.value);
    }
    if (!good && !fail(k, step.ok ? "expected a success" : "expected code " + step.code, text)) return;
  }
  EXPECT_EQ(next, frames.size());
}

}  // namespace
