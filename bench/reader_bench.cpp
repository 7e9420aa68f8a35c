// Request-path throughput: parse_request on four 1 MiB shapes against a memchr scan of the
// same bytes, then one status request through dispatch and serialisation against the
// cheapest work any answer needs. Every figure is printed next to its same-run baseline.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "protocol/dispatch.h"
#include "protocol/json/response_writer.h"
#include "protocol/mock_backend.h"
#include "protocol/request_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodySize = 1024 * 1024;
constexpr double kTargetMBps = 200.0;
constexpr double kSecondsPerShape = 0.3;

// Keeps a value (or the memory behind it) observable, so the work that produced it stays.
template <class T>
inline void keep(const T& value) {
  asm volatile("" : : "r"(&value) : "memory");
}

// Makes the optimiser forget what it knows about memory, so a pure call is not hoisted.
inline void clobber() { asm volatile("" : : : "memory"); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reader_bench: %s\n", what.c_str());
  std::abort();
}

// --- the four request bodies ------------------------------------------------------------

struct Shape {
  const char* name;
  std::string body;
  std::size_t expected_id_size;  // decoded length of the id, to prove the parse did the work
  std::string detail;
};

// The id is decoded escape by escape: quote, backslash, newline and a \u escape that becomes
// two bytes of UTF-8.
Shape escaped_id() {
  const std::string head = R"({"id":")";
  const std::string tail = R"(","type":"status"})";
  const std::string_view unit = R"(ab\"\\\n\u00e9)";
  constexpr std::size_t kUnitDecoded = 2 + 1 + 1 + 1 + 2;
  const std::size_t room = kBodySize - head.size() - tail.size();
  const std::size_t units = room / unit.size();
  const std::size_t padding = room - units * unit.size();
  std::string body = head;
  body.reserve(kBodySize);
  for (std::size_t k = 0; k < units; ++k) body.append(unit);
  body.append(padding, 'a');
  body.append(tail);
  return {"escaped id", std::move(body), units * kUnitDecoded + padding,
          std::to_string(units) + R"( x ab\"\\\n\u00e9)"};
}

Shape skipped_string() {
  const std::string head = R"({"id":"t1","type":"status","x":")";
  const std::string tail = R"("})";
  std::string body = head;
  body.reserve(kBodySize);
  // Mixed letters and digits, no escapes: the string scanner's fast path end to end.
  const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_-";
  const std::size_t room = kBodySize - head.size() - tail.size();
  for (std::size_t k = 0; k < room; ++k) body.push_back(alphabet[k % alphabet.size()]);
  body.append(tail);
  return {"skipped string", std::move(body), 2, std::to_string(room) + " plain bytes"};
}

Shape deep_nesting() {
  const std::string head = R"({"id":"t1","type":"status","x":)";
  const std::string tail = "}";
  const std::size_t levels = 512 * 1024;
  std::string body = head;
  body.reserve(head.size() + 2 * levels + tail.size());
  body.append(levels, '[');
  body.append(levels, ']');
  body.append(tail);
  return {"deep nesting", std::move(body), 2, std::to_string(levels) + " levels of []"};
}

Shape wide_array() {
  const std::string head = R"({"id":"t1","type":"status","x":[)";
  const std::string tail = "0]}";
  const std::string_view unit = R"(1,22,"x",true,null,)";
  const std::size_t room = kBodySize - head.size() - tail.size();
  const std::size_t units = room / unit.size();
  std::string body = head;
  body.reserve(kBodySize);
  for (std::size_t k = 0; k < units; ++k) body.append(unit);
  body.append(room - units * unit.size(), ' ');  // whitespace between elements is allowed
  body.append(tail);
  return {"wide array", std::move(body), 2, std::to_string(units * 5 + 1) + " elements"};
}

// --- measurement ------------------------------------------------------------------------

// The best single run seen so far and how many runs there were.
struct Best {
  double seconds = 1e300;
  long runs = 0;
};

// Runs `work` until `budget_seconds` are spent (at least `min_runs` times), keeping the best.
template <class Work>
void run_for(Best& best, double budget_seconds, long min_runs, Work&& work) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(budget_seconds);
  for (long k = 0; k < min_runs || Clock::now() < deadline; ++k) {
    const auto start = Clock::now();
    work();
    const std::chrono::duration<double> took = Clock::now() - start;
    best.seconds = std::min(best.seconds, took.count());
    ++best.runs;
  }
}

void check_parse(const Shape& shape) {
  auto parsed = quorvin::parse_request(shape.body);
  if (!parsed) die(std::string(shape.name) + ": parse failed: " + parsed.error());
  if (parsed->type != "status") die(std::string(shape.name) + ": wrong type " + parsed->type);
  if (parsed->id.size() != shape.expected_id_size) {
    die(std::string(shape.name) + ": id has " + std::to_string(parsed->id.size()) + " bytes, expected " +
        std::to_string(shape.expected_id_size));
  }
}

struct ShapeTimes {
  Best reader;
  Best baseline;
};

void measure_round(const Shape& shape, ShapeTimes& times, double reader_budget, bool with_baseline = true) {
  const std::string_view body = shape.body;
  bool all_ok = true;
  run_for(times.reader, reader_budget, 1, [&] {
    auto parsed = quorvin::parse_request(body);
    all_ok = all_ok && parsed.has_value();
    keep(parsed);
  });
  if (!all_ok) die(std::string(shape.name) + ": a timed parse failed");
  if (!with_baseline) return;

  // Byte 0 never occurs in a body, so memchr has to look at every byte.
  run_for(times.baseline, reader_budget / 5, 10, [&] {
    clobber();
    const void* hit = std::memchr(body.data(), 0, body.size());
    keep(hit);
    if (hit != nullptr) die("baseline found a NUL byte");
  });
}

}  // namespace

int main(int argc, char** argv) {
  // `reader_bench NAME...` runs only the shapes (or "status") whose names contain NAME, for
  // a profiler.
  const auto wanted = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int k = 1; k < argc; ++k) {
      if (name.find(argv[k]) != std::string_view::npos) return true;
    }
    return false;
  };

#if defined(__GLIBC__)
  // The bridge's main() fixes glibc's mmap threshold at 128 KiB; parse under the same
  // allocator, where every block above it is a fresh mapping. A fixed threshold also keeps
  // each shape's figure independent of the blocks the shapes before it freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

  std::vector<Shape> shapes;
  for (Shape (*make)() : {escaped_id, skipped_string, deep_nesting, wide_array}) {
    Shape shape = make();
    if (wanted(shape.name)) shapes.push_back(std::move(shape));
  }
  for (const Shape& shape : shapes) check_parse(shape);

  // Rounds go over every shape in turn, so a burst of load from other processes on the
  // machine hits all shapes alike instead of all runs of one.
  constexpr int kRounds = 6;
  std::vector<ShapeTimes> times(shapes.size());
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t s = 0; s < shapes.size(); ++s) measure_round(shapes[s], times[s], kSecondsPerShape / kRounds);
  }

  std::printf("parse_request on 1 MiB bodies (MB = 10^6 bytes; best run; baseline: memchr for an absent byte)\n");
  std::printf("%-15s %9s %12s %12s %8s %9s  %s\n", "shape", "bytes", "reader MB/s", "memchr MB/s", "ratio", ">=200MB/s",
              "body (runs: reader/baseline)");
  bool all_pass = true;
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    const Shape& shape = shapes[s];
    const double megabytes = static_cast<double>(shape.body.size()) / 1e6;
    const double reader = megabytes / times[s].reader.seconds;
    const double baseline = megabytes / times[s].baseline.seconds;
    const bool pass = reader >= kTargetMBps;
    all_pass = all_pass && pass;
    std::printf("%-15s %9zu %12.1f %12.1f %8.4f %9s  %s (%ld/%ld)\n", shape.name, shape.body.size(), reader, baseline,
                reader / baseline, pass ? "PASS" : "BELOW", shape.detail.c_str(), times[s].reader.runs,
                times[s].baseline.runs);
  }
  if (!shapes.empty()) {
    std::printf("reader target >= %.0f MB/s on every shape run: %s\n", kTargetMBps, all_pass ? "PASS" : "BELOW");
  }

#if defined(__GLIBC__)
  // The same parses with large blocks served from a heap that is kept instead of fresh
  // mappings: how much of each figure above is mapping and faulting in memory. Measured
  // after the figures above so that no kept heap can serve their blocks.
  if (!shapes.empty()) {
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
    std::vector<ShapeTimes> kept(shapes.size());
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t s = 0; s < shapes.size(); ++s) {
        measure_round(shapes[s], kept[s], kSecondsPerShape / kRounds, false);
      }
    }
    std::printf("\nsame parses, large blocks from a kept heap (mmap threshold 16 MiB, trim threshold 32 MiB)\n");
    std::printf("%-15s %12s %12s\n", "shape", "reader MB/s", "x above");
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      const double megabytes = static_cast<double>(shapes[s].body.size()) / 1e6;
      std::printf("%-15s %12.1f %12.2f\n", shapes[s].name, megabytes / kept[s].reader.seconds,
                  times[s].reader.seconds / kept[s].reader.seconds);
    }
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::malloc_trim(0);
  }
#endif
  if (argc >= 2 && !wanted("status")) return 0;

  const std::string_view status = R"({"id":"t1","type":"status"})";
  const std::string expected_answer = R"({"id":"t1","ok":true,"bridgeVersion":"0.4.0","os":"macos","powered":true})";
  quorvin::MockBackend backend;
  {
    const auto answer = quorvin::serialize_response(quorvin::dispatch_frame(backend, status));
    if (!answer || *answer != expected_answer) die("unexpected status answer: " + answer.value_or("<none>"));
  }
  const quorvin::Response prepared = quorvin::dispatch_frame(backend, status);

  std::size_t sink = 0;
  struct Step {
    const char* name;
    std::function<void()> once;
  };
  // Each step runs in batches; a batch's loop is inside the std::function so the call
  // through it is paid once per batch, not once per request.
  constexpr long kBatch = 20000;
  const auto batch = [&](auto body) {
    return [&sink, body] {
      for (long k = 0; k < kBatch; ++k) body(sink);
    };
  };
  const Step steps[] = {
      // The least any answer costs: the request copied out of its frame and a heap-held reply.
      {"baseline: copy request, copy reply", batch([&](std::size_t& out) {
         std::string request(status);
         keep(request);
         std::string reply(expected_answer);
         keep(reply);
         out += reply.size() + request.size();
       })},
      {"parse_request", batch([&](std::size_t& out) {
         auto parsed = quorvin::parse_request(status);
         keep(parsed);
         out += parsed ? parsed->id.size() : 0;
       })},
      {"dispatch_frame(MockBackend)", batch([&](std::size_t& out) {
         quorvin::Response reply = quorvin::dispatch_frame(backend, status);
         keep(reply);
         out += reply.id.size();
       })},
      {"serialize_response", batch([&](std::size_t& out) {
         auto answer = quorvin::serialize_response(prepared);
         keep(answer);
         out += answer ? answer->size() : 0;
       })},
      {"encode_response (in place)", batch([&](std::size_t& out) {
         char space[4096];
         const auto encoded = quorvin::encode_response(prepared, space);
         keep(space);
         out += encoded.value_or(0);
       })},
      {"dispatch_frame + serialize_response", batch([&](std::size_t& out) {
         auto answer = quorvin::serialize_response(quorvin::dispatch_frame(backend, status));
         keep(answer);
         out += answer ? answer->size() : 0;
       })},
  };
  std::vector<Best> step_times(std::size(steps));
  for (int round = 0; round < 2 * kRounds; ++round) {
    for (std::size_t s = 0; s < std::size(steps); ++s) {
      run_for(step_times[s], kSecondsPerShape / (2 * kRounds), 1, steps[s].once);
    }
  }
  keep(sink);

  std::printf("\none status request %s (best batch of %ld)\n", std::string(status).c_str(), kBatch);
  std::printf("%-36s %9s %11s %11s\n", "step", "ns/req", "x baseline", "requests");
  const double floor_ns = step_times[0].seconds * 1e9 / kBatch;
  for (std::size_t s = 0; s < std::size(steps); ++s) {
    const double ns = step_times[s].seconds * 1e9 / kBatch;
    std::printf("%-36s %9.1f %11.2f %11ld\n", steps[s].name, ns, ns / floor_ns, step_times[s].runs * kBatch);
  }
  return 0;
}
