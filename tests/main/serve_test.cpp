#include "main/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "main/framing.h"
#include "protocol/base64.h"
#include "protocol/json/response_writer.h"
#include "protocol/mock_backend.h"
#include "support/memory_streams.h"

namespace quorvin {
namespace {

using testing_support::framed;
using testing_support::frames_of;
using testing_support::MemorySink;
using testing_support::MemorySource;

// Wraps a mock phone to record the end-of-serving disconnect and to let tests push from
// threads of their own, as a real backend does.
class ObservedBackend final : public Backend {
 public:
  explicit ObservedBackend(std::atomic<int>& disconnects) : disconnects_(disconnects) {}

  bool status() override { return mock_.status(); }
  OpResult<std::vector<DeviceEntry>> scan() override {
    if (bad_device_name_) return std::vector<DeviceEntry>{{"d", std::string("\xFF"), std::nullopt}};
    return mock_.scan();
  }
  OpResult<std::vector<std::string>> connect(std::string_view id) override { return mock_.connect(id); }
  OpResult<void> disconnect() override {
    ++disconnects_;
    return mock_.disconnect();
  }
  OpResult<void> subscribe(std::string_view d, std::string_view u) override { return mock_.subscribe(d, u); }
  OpResult<Bytes> read(std::string_view d, std::string_view u) override { return mock_.read(d, u); }
  OpResult<void> write(std::string_view d, std::string_view u, std::span<const std::uint8_t> v, bool w) override {
    return mock_.write(d, u, v, w);
  }
  void set_notifier(Notifier notifier) override {
    notifier_ = notifier;
    mock_.set_notifier(std::move(notifier));
  }

  Notifier notifier_;
  bool bad_device_name_ = false;

 private:
  MockBackend mock_;
  std::atomic<int>& disconnects_;
};

struct ServeRun {
  std::vector<std::string> frames;
  std::vector<std::string> diagnostics;
  int disconnects = 0;
};

ServeRun serve_from(ByteSource& source, MemorySink& sink, bool bad_device_name = false) {
  std::atomic<int> disconnects{0};
  auto backend = std::make_unique<ObservedBackend>(disconnects);
  backend->bad_device_name_ = bad_device_name;
  ServeRun run;
  serve(std::move(backend), source, sink, [&](std::string_view line) { run.diagnostics.emplace_back(line); });
  run.frames = frames_of(sink.bytes());
  run.disconnects = disconnects;
  return run;
}

ServeRun serve_bodies(const std::string& input, MemorySink& sink, bool bad_device_name = false) {
  MemorySource source(input, 4096);
  return serve_from(source, sink, bad_device_name);
}

// A browser that sends its next request only once it has what it waits for: hands out one
// frame a read, the next only when `sink` holds `frames_before[k]` frames (a bounded wait).
// Unless `framing`, each is handed out as it is, frames already.
class OneRequestAtATime final : public ByteSource {
 public:
  OneRequestAtATime(std::vector<std::string> bodies, std::vector<std::size_t> frames_before, const MemorySink& sink,
                    bool framing = true)
      : bodies_(std::move(bodies)), frames_before_(std::move(frames_before)), sink_(sink), framing_(framing) {}

  ReadOutcome read_some(std::span<std::uint8_t> into) override {
    if (next_ == bodies_.size()) return ReadOutcome{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (frames_of(sink_.bytes()).size() < frames_before_[next_]) {
      if (std::chrono::steady_clock::now() > deadline) return ReadOutcome{0, ETIMEDOUT};
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const std::string frame = framing_ ? framed(bodies_[next_]) : bodies_[next_];
    ++next_;
    if (frame.size() > into.size()) return ReadOutcome{0, EMSGSIZE};
    std::memcpy(into.data(), frame.data(), frame.size());
    return ReadOutcome{frame.size(), 0};
  }

 private:
  std::vector<std::string> bodies_;
  std::vector<std::size_t> frames_before_;
  const MemorySink& sink_;
  bool framing_;
  std::size_t next_ = 0;
};

std::size_t written_by_this_thread(const MemorySink& sink) {
  const std::vector<std::thread::id> threads = sink.threads();
  return static_cast<std::size_t>(std::count(threads.begin(), threads.end(), std::this_thread::get_id()));
}

ServeRun serve_bodies(const std::string& input) {
  MemorySink sink;
  return serve_bodies(input, sink);
}

std::string base64_of(const std::string& text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

const std::string kC1 = "ae55be01-c0de-e5c1-b1e1-0000000000c1";
const std::string kC2 = "ae55be01-c0de-e5c1-b1e1-0000000000c2";

TEST(Serve, AnswersEveryFrameInOrderAndWritesPushesBeforeTheAnswerThatCausedThem) {
  const std::vector<std::string> requests = {
      R"({"id":"1","type":"connect","deviceId":"p"})",
      R"({"id":"2","type":"subscribe","deviceId":"p","uuid":")" + kC2 + "\"}",
      "{",
      "",
      R"({"id":"3","type":"write","deviceId":"p","uuid":")" + kC1 + R"(","valueB64":"aGVsbG8="})",
      R"({"id":"4","type":"status"})",
  };
  std::string input;
  for (const std::string& body : requests) input += framed(body);
  // Whether answers and pushes wait for the writer thread or the threads that make them write
  // them, all requests at once or each after what the one before brought: the same frames.
  enum Way { Queued, WrittenHere, WrittenHereOneRequestAtATime };
  for (const Way way : {Queued, WrittenHere, WrittenHereOneRequestAtATime}) {
    SCOPED_TRACE(way == Queued        ? "queued"
                 : way == WrittenHere ? "written here"
                                      : "written here, one request at a time");
    MemorySink sink(SIZE_MAX, EPIPE, way != Queued);
    MemorySource all_at_once(input, 4096);
    OneRequestAtATime one_at_a_time(requests, {0, 1, 2, 3, 4, 6}, sink);
    ByteSource& source = way == WrittenHereOneRequestAtATime ? static_cast<ByteSource&>(one_at_a_time) : all_at_once;
    const ServeRun run = serve_from(source, sink);
    ASSERT_EQ(run.frames.size(), 7u);
    EXPECT_TRUE(run.frames[0].starts_with(R"({"id":"1","ok":true,"chars":[)"));
    EXPECT_EQ(run.frames[1], R"({"id":"2","ok":true})");
    EXPECT_EQ(
        run.frames[2],
        R"({"id":"","ok":false,"error":"invalid request JSON: EOF while parsing an object at line 1 column 1","code":"bad-json"})");
    EXPECT_EQ(
        run.frames[3],
        R"({"id":"","ok":false,"error":"invalid request JSON: EOF while parsing a value at line 1 column 0","code":"bad-json"})");
    EXPECT_EQ(run.frames[4],
              R"({"id":"","ok":true,"type":"notify","deviceId":"p","valueB64":"TU9DSy1SRVNQOmhlbGxv","uuid":")" + kC2 +
                  "\"}");
    EXPECT_EQ(run.frames[5], R"({"id":"3","ok":true})");
    EXPECT_EQ(run.frames[6], R"({"id":"4","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
    EXPECT_TRUE(run.diagnostics.empty());
    EXPECT_EQ(run.disconnects, 1);
  }
}

TEST(Serve, EndsAtAReadErrorAfterAnsweringEverythingBefore) {
  const std::uint32_t too_large = MAX_FRAME_LEN + 1;
  const std::string input = framed(R"({"id":"a","type":"status"})") +
                            std::string(reinterpret_cast<const char*>(&too_large), 4) +
                            framed(R"({"id":"b","type":"status"})");
  const ServeRun run = serve_bodies(input);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_TRUE(run.frames[0].starts_with(R"({"id":"a","ok":true)"));
  EXPECT_EQ(run.diagnostics, std::vector<std::string>{"read error: native-messaging frame too large: 1048577 bytes"});
  EXPECT_EQ(run.disconnects, 1);

  const ServeRun truncated = serve_bodies(framed(R"({"id":"a","type":"status"})").substr(0, 10));
  EXPECT_TRUE(truncated.frames.empty());
  EXPECT_EQ(truncated.diagnostics, std::vector<std::string>{"read error: failed to fill whole buffer"});
}

TEST(Serve, StopsReadingOnceTheWriterHasFailed) {
  // Output breaks after the first answer; the loop notices at a later put and ends quietly
  // without reading the rest of the input, whichever thread's write failed.
  const std::vector<std::string> requests(1000, R"({"id":"x","type":"status"})");
  std::string input;
  for (const std::string& body : requests) input += framed(body);
  for (const bool one_at_a_time : {false, true}) {
    SCOPED_TRACE(one_at_a_time ? "answers written here, one request at a time" : "answers queued");
    MemorySink sink(1, EPIPE, one_at_a_time);
    std::vector<std::size_t> frames_before(requests.size(), 1);
    frames_before[0] = 0;
    OneRequestAtATime source(requests, frames_before, sink);
    const ServeRun run = one_at_a_time ? serve_from(source, sink) : serve_bodies(input, sink);
    EXPECT_EQ(run.frames.size(), 1u);
    EXPECT_TRUE(run.diagnostics.empty());
    EXPECT_EQ(run.disconnects, 1);
  }
}

TEST(Serve, AnOversizedAnswerStopsAllOutput) {
  const std::string huge_id(MAX_FRAME_LEN - 40, 'i');
  const std::string input = framed(R"({"id":"before","type":"status"})") +
                            framed(R"({"id":")" + huge_id + R"(","type":"status"})") +
                            framed(R"({"id":"after","type":"status"})");
  const ServeRun run = serve_bodies(input);
  ASSERT_EQ(run.frames.size(), 1u);
  EXPECT_TRUE(run.frames[0].starts_with(R"({"id":"before")"));
  EXPECT_EQ(run.diagnostics,
            std::vector<std::string>{"output stopped: native-messaging response too large: 1048607 bytes"});
}

TEST(Serve, AnOversizedPushStopsAllOutputWithTheAnswerThatCausedIt) {
  // The simulated phone echoes a write of 786,000 bytes, under 1 MiB as Base64, with its prefix
  // and the connected phone's long id: a push of over 1 MiB.
  const std::string value_b64 = base64_of(std::string(786'000, 'v'));
  const std::string input =
      framed(R"({"id":"1","type":"connect","deviceId":")" + std::string(1000, 'p') + "\"}") +
      framed(R"({"id":"2","type":"subscribe","deviceId":"p","uuid":")" + kC2 + "\"}") +
      framed(R"({"id":"3","type":"write","deviceId":"p","uuid":")" + kC1 + R"(","valueB64":")" + value_b64 + "\"}") +
      framed(R"({"id":"4","type":"status"})");
  const ServeRun run = serve_bodies(input);
  ASSERT_EQ(run.frames.size(), 2u);
  EXPECT_EQ(run.frames[1], R"({"id":"2","ok":true})");
  EXPECT_EQ(run.diagnostics,
            std::vector<std::string>{"output stopped: native-messaging response too large: 1049125 bytes"});
  EXPECT_EQ(run.disconnects, 1);
}

TEST(Serve, AnswersOfEverySizeComeOutWholeAndInOrder) {
  // Small answers are encoded in place into shared blocks; one too large for a block, or one
  // whose escapes outgrow the room left, goes alone. None may change place or bytes.
  std::string input;
  std::vector<std::string> expected;
  const auto add = [&](const std::string& json_id) {
    input += framed(R"({"id":")" + json_id + R"(","type":"status"})");
    expected.push_back(R"({"id":")" + json_id + R"(","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
  };
  add("a");
  add(std::string(300 * 1024, 'l'));
  add("b");
  std::string quotes;  // 200 KiB of quotes, each escaped: twice that once written
  for (int i = 0; i < 200 * 1024; ++i) quotes += "\\\"";
  add(quotes);
  for (int i = 0; i < 4000; ++i) add(std::to_string(i));
  const ServeRun run = serve_bodies(input);
  ASSERT_EQ(run.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(run.frames[i], expected[i]) << "answer " << i;
}

TEST(Serve, AnswerThatCannotBeEncodedBecomesTheFixedFallback) {
  MemorySink sink;
  const ServeRun run = serve_bodies(framed(R"({"id":"s","type":"scan"})"), sink, /*bad_device_name=*/true);
  EXPECT_EQ(run.frames, std::vector<std::string>{std::string(SERIALIZE_FAILED_REPLY)});
  EXPECT_EQ(SERIALIZE_FAILED_REPLY.size(), 65u);
}

// A browser that sends a request and waits for its answer gets it from the serving thread,
// which writes it while the output takes it at once and the writer thread sleeps; requests that
// are already in when an answer is ready (a browser that does not wait) leave their answers to
// the writer thread, which writes them while the serving thread goes on, all but the last.
TEST(Serve, WritesTheAnswerABrowserWaitsForOnTheServingThread) {
  constexpr std::size_t kRequests = 200;
  std::vector<std::string> requests;
  std::vector<std::size_t> frames_before;
  std::string input;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests.push_back(R"({"id":")" + std::to_string(i) + R"(","type":"status"})");
    frames_before.push_back(i);
    input += framed(requests.back());
  }
  {
    SCOPED_TRACE("one request at a time");
    MemorySink sink(SIZE_MAX, EPIPE, true);
    OneRequestAtATime source(requests, frames_before, sink);
    const ServeRun run = serve_from(source, sink);
    ASSERT_EQ(run.frames.size(), kRequests);
    // The first few may find the writer thread awake, not yet asleep after writing the one before.
    EXPECT_GE(written_by_this_thread(sink), kRequests / 2);
  }
  {
    SCOPED_TRACE("the rest at once after the first");
    MemorySink sink(SIZE_MAX, EPIPE, true);
    // The writer thread sleeps before the rest come: it would be left asleep by answers written
    // here, and wakes only when the first of those that are queued comes.
    OneRequestAtATime source({framed(requests[0]), input.substr(framed(requests[0]).size())}, {0, 1}, sink, false);
    const ServeRun run = serve_from(source, sink);
    ASSERT_EQ(run.frames.size(), kRequests);
    EXPECT_LE(written_by_this_thread(sink), 2u) << "the first and the last may be written here, no other";
  }
}

// Backend threads push while the loop answers: every frame arrives whole, none is lost, and
// each thread's pushes keep their order, whether they are queued or written on their threads.
void check_pushes_from_many_threads(bool pushes_written_here);

TEST(Serve, InterleavesPushesFromManyThreadsWithAnswersWithoutTearingFrames) { check_pushes_from_many_threads(false); }

TEST(Serve, InterleavesPushesWrittenOnTheirOwnThreadsWithAnswersWithoutTearingFrames) {
  check_pushes_from_many_threads(true);
}

void check_pushes_from_many_threads(bool pushes_written_here) {
  constexpr int kThreads = 4;
  constexpr int kPushesPerThread = 10000;
  constexpr int kRequests = 5000;  // enough answers to fill more than one block

  // A source that starts the pushing threads once serving has installed its notifier, and
  // holds the end of input until they are done.
  class PushingSource final : public ByteSource {
   public:
    PushingSource(ObservedBackend& backend, std::string input) : backend_(backend), inner_(std::move(input), 512) {}
    ReadOutcome read_some(std::span<std::uint8_t> into) override {
      if (threads_.empty()) {
        for (int t = 0; t < kThreads; ++t) {
          threads_.emplace_back([notifier = backend_.notifier_, t] {
            const std::string device = "thread-" + std::to_string(t);
            for (int i = 0; i < kPushesPerThread; ++i) {
              const std::string value = std::to_string(i);
              (*notifier)(device, "ae55be01-c0de-e5c1-b1e1-000000000011",
                          std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
            }
          });
        }
      }
      const ReadOutcome got = inner_.read_some(into);
      if (got.count == 0) threads_.clear();  // joins: every push is queued before the end
      return got;
    }

   private:
    ObservedBackend& backend_;
    MemorySource inner_;
    std::vector<std::jthread> threads_;
  };

  std::string input;
  for (int i = 0; i < kRequests; ++i) input += framed(R"({"id":")" + std::to_string(i) + R"(","type":"status"})");
  std::atomic<int> disconnects{0};
  auto backend = std::make_unique<ObservedBackend>(disconnects);
  PushingSource source(*backend, input);
  MemorySink sink(SIZE_MAX, EPIPE, pushes_written_here);
  serve(std::move(backend), source, sink, [](std::string_view) {});
  EXPECT_FALSE(sink.writes_overlapped());

  const std::vector<std::string> frames = frames_of(sink.bytes());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kPushesPerThread + kRequests));
  std::map<std::string, int> next_push;
  int next_answer = 0;
  for (const std::string& frame : frames) {
    if (frame.starts_with(R"({"id":"","ok":true,"type":"notify","deviceId":")")) {
      const std::size_t start = frame.find("thread-");
      const std::string device = frame.substr(start, frame.find('"', start) - start);
      const std::string value = std::to_string(next_push[device]++);
      ASSERT_NE(frame.find(R"("valueB64":")" + base64_of(value) + "\""), std::string::npos) << frame;
    } else {
      ASSERT_EQ(frame, R"({"id":")" + std::to_string(next_answer++) +
                           R"(","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})");
    }
  }
  EXPECT_EQ(next_answer, kRequests);
  for (const auto& [device, count] : next_push) EXPECT_EQ(count, kPushesPerThread) << device;
}

}  // namespace
}  // namespace quorvin
