// The real backend's own costs, against the fake central:
// - a read through dispatch_frame(RealBle), which crosses to the runtime and back, against the
//   same read through dispatch_frame(MockBackend), which stays on the calling thread;
// - the latency from a notification entering the central to its frame on a pipe, while the
//   serving thread is idle and while it waits out a scan.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "central/fake_central.h"
#include "main/byte_stream.h"
#include "main/framing.h"
#include "main/serve.h"
#include "protocol/allowlist.h"
#include "protocol/base64.h"
#include "protocol/dispatch.h"
#include "protocol/mock_backend.h"
#include "realble/real_ble.h"

namespace quorvin {
namespace {

using Clock = std::chrono::steady_clock;

const Uuid128 kService = parse_uuid(SERVICE_UUID).value();
const Uuid128 kC2 = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "realble_bench: %s\n", what);
  std::exit(1);
}

FakePeripheral& add_phone(FakeCentral& central) {
  FakePeripheral& phone = central.add_adapter("hci0").add_peripheral("phone");
  phone.set_properties(PeripheralProperties{{kService}, "phone", -50});
  phone.add_characteristic(kService, kC2, char_property::READ | char_property::NOTIFY, {'o', 'k'});
  return phone;
}

template <class Body>
double ns_per_call(int calls, Body body) {
  const auto begun = Clock::now();
  for (int i = 0; i < calls; ++i) body();
  return std::chrono::duration<double, std::nano>(Clock::now() - begun).count() / calls;
}

void bench_read_round_trip() {
  constexpr std::string_view kRead =
      R"({"id":"r","type":"read","deviceId":"phone","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})";
  auto central = std::make_unique<FakeCentral>();
  add_phone(*central);
  auto backend = std::move(RealBle::create(std::move(central), {std::chrono::milliseconds(1)}).value());
  dispatch_frame(*backend, R"({"id":"s","type":"scan"})");
  if (!dispatch_frame(*backend, R"({"id":"c","type":"connect","deviceId":"phone"})").ok) fail("connect failed");

  MockBackend mock;
  dispatch_frame(mock, R"({"id":"c","type":"connect","deviceId":"mock-phone-0001"})");

  constexpr int kCalls = 20000;
  for (int round = 0; round < 3; ++round) {
    const double mock_ns = ns_per_call(kCalls, [&] {
      if (!dispatch_frame(mock, kRead).ok) fail("mock read failed");
    });
    const double real_ns = ns_per_call(kCalls, [&] {
      if (!dispatch_frame(*backend, kRead).ok) fail("read failed");
    });
    std::printf("read through dispatch: RealBle+fake %8.0f ns   MockBackend %6.0f ns   overhead %8.0f ns (%.1fx)\n",
                real_ns, mock_ns, real_ns - mock_ns, real_ns / mock_ns);
  }
}

// Reads frames from the pipe and stamps the arrival of each push, indexed by its value.
struct PushReader {
  int fd;
  std::vector<Clock::time_point>* arrivals;
  std::atomic<int> seen = 0;

  void run() {
    FdSource source(fd);
    BufferedInput input(source);
    for (;;) {
      auto frame = read_frame(input);
      if (frame.kind != FrameReadResult::Kind::Frame) return;
      const std::string& body = frame.body;
      const auto at = body.find(R"("type":"notify")");
      if (at == std::string::npos) continue;
      const auto value_at = body.find(R"("valueB64":")");
      const std::string encoded = body.substr(value_at + 12, body.find('"', value_at + 12) - value_at - 12);
      const auto value = base64_decode(encoded);
      if (!value) fail("a push with a bad value");
      const std::string decoded(value->begin(), value->end());
      const int index = std::atoi(decoded.c_str());
      if (index >= 0 && index < static_cast<int>(arrivals->size())) (*arrivals)[index] = Clock::now();
      ++seen;
    }
  }
};

void report(const char* phase, std::vector<Clock::time_point>& sent, std::vector<Clock::time_point>& arrived, int from,
            int to) {
  std::vector<double> micros;
  for (int i = from; i < to; ++i) {
    if (arrived[i] == Clock::time_point{}) fail("a push never arrived");
    micros.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  const double p50 = micros[micros.size() / 2];
  const double p99 = micros[micros.size() * 99 / 100];
  std::printf("push latency %-26s p50 %7.1f us   p99 %7.1f us   max %7.1f us   target p99 <= 1000 us: %s\n", phase, p50,
              p99, micros.back(), p99 <= 1000 ? "PASS" : "BELOW");
}

void bench_push_latency() {
  int to_bridge[2];
  int from_bridge[2];
  if (::pipe(to_bridge) != 0 || ::pipe(from_bridge) != 0) fail("pipe");

  auto central = std::make_unique<FakeCentral>();
  FakePeripheral& phone = add_phone(*central);
  auto backend = std::move(RealBle::create(std::move(central)).value());  // the real 2.5 s window

  constexpr int kPerPhase = 2000;
  std::vector<Clock::time_point> sent(2 * kPerPhase);
  std::vector<Clock::time_point> arrived(2 * kPerPhase);
  PushReader reader{from_bridge[0], &arrived};
  std::thread reading([&] { reader.run(); });
  std::thread serving([&] {
    FdSource in(to_bridge[0]);
    FdSink out(from_bridge[1]);
    serve(std::move(backend), in, out, [](std::string_view) {});
    ::close(from_bridge[1]);
  });
  auto send = [&](std::string_view body) {
    FdSink sink(to_bridge[1]);
    if (!write_frame(sink, body)) fail("write");
  };
  auto push = [&](int index) {
    char value[8];
    std::snprintf(value, sizeof value, "%04d", index);
    sent[index] = Clock::now();
    phone.notify(kC2, std::vector<std::uint8_t>(value, value + 4));
  };

  send(R"({"id":"s","type":"scan"})");
  send(R"({"id":"c","type":"connect","deviceId":"phone"})");
  send(R"({"id":"u","type":"subscribe","deviceId":"phone","uuid":"ae55be01-c0de-e5c1-b1e1-0000000000c2"})");
  while (!phone.subscribed(kC2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  for (int i = 0; i < kPerPhase; ++i) {
    push(i);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  while (reader.seen < kPerPhase) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  report("(serving thread idle)", sent, arrived, 0, kPerPhase);

  send(R"({"id":"s2","type":"scan"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the scan is under way
  const auto scan_began = Clock::now();
  for (int i = kPerPhase; i < 2 * kPerPhase; ++i) {
    push(i);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  const bool inside_window = Clock::now() - scan_began < std::chrono::milliseconds(2400);
  while (reader.seen < 2 * kPerPhase) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  report(inside_window ? "(serving thread in a scan)" : "(scan ended before the last)", sent, arrived, kPerPhase,
         2 * kPerPhase);

  ::close(to_bridge[1]);
  serving.join();
  reading.join();
  ::close(to_bridge[0]);
  ::close(from_bridge[0]);
}

}  // namespace
}  // namespace quorvin

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "read") quorvin::bench_read_round_trip();
  if (only.empty() || only == "push") quorvin::bench_push_latency();
  return 0;
}
