#include <signal.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "main/build_config.h"
#include "main/byte_stream.h"
#include "main/caller_check.h"
#include "main/diagnostics.h"
#include "main/framing.h"
#include "main/hang_up_wait.h"
#include "main/mock_failure_setting.h"
#include "main/real_mode.h"
#include "main/run_mode.h"
#include "main/self_test.h"
#include "main/serve.h"
#include "protocol/mock_backend.h"
#include "protocol/version.h"

namespace quorvin {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefusedOrFailed = 1;
// How long a refused bridge keeps standard input open for the browser to take the refusal.
constexpr std::chrono::milliseconds kRefusalLingerLimit{1000};

// Plain text for a person or a script; a reader that went away does not change the outcome.
void write_stdout(std::string_view text) { (void)write_fully(STDOUT_FILENO, text); }

// The simulated phone fails only when asked to; a setting it cannot follow is set aside whole, and
// said so, rather than followed in part.
MockFailures mock_failures_from_environment() {
  const char* setting = std::getenv(MOCK_FAIL_VARIABLE);
  if (setting == nullptr) return {};
  auto failures = parse_mock_failures(setting);
  if (!failures) {
    write_diagnostic(std::string(MOCK_FAIL_VARIABLE) + " ignored: " + failures.error());
    return {};
  }
  return std::move(*failures);
}

int run_self_test_mode() {
  MockBackend mock;
  const SelfTestReport report = run_self_test(mock);
  std::string out;
  for (const std::string& line : report.output_lines) out.append(line).push_back('\n');
  write_stdout(out);
  write_diagnostic(report.verdict_line());
  return report.passed() ? kExitOk : kExitRefusedOrFailed;
}

int run(int argc, char** argv) {
  // Before anything else: writing to a browser that has gone must fail with EPIPE, which ends
  // output, instead of killing the process.
  ::signal(SIGPIPE, SIG_IGN);

#if defined(__GLIBC__)
  // Frames of up to 1 MiB come and go. A fixed threshold keeps each large buffer in a mapping
  // of its own that is returned to the system when freed; glibc's adaptive threshold would
  // instead grow the heap to the largest burst seen and keep it resident.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif

  // Arguments stay raw bytes: a manifest path need not be UTF-8.
  const std::vector<std::string_view> arguments(argv, argv + argc);
  const CallerVerdict verdict = check_caller(arguments, FIREFOX_EXTENSION_IDS, CHROMIUM_EXTENSION_ORIGINS);
  if (!verdict.accepted) {
    FdSink out(STDOUT_FILENO);
    (void)write_frame(out, refusal_body(verdict));
    // An extension posts its first request right after connecting. Had the bridge gone at once,
    // Firefox's write to it would fail first and drop the port with the refusal unread. Closing
    // standard output tells Firefox that nothing follows the refusal, so it lets go of standard
    // input as soon as it has taken the frame, instead of at the limit.
    (void)::close(STDOUT_FILENO);
    (void)wait_for_hang_up(STDIN_FILENO, kRefusalLingerLimit);
    return kExitRefusedOrFailed;
  }

  switch (choose_run_mode(arguments, std::getenv("QUORVIN_BLE_MOCK"))) {
    case RunMode::Version: write_stdout("quorvin-ble-bridge " + std::string(BRIDGE_VERSION) + "\n"); return kExitOk;
    case RunMode::SelfTest: return run_self_test_mode();
    case RunMode::MockServe: {
      write_diagnostic(MOCK_BANNER);
      FdSource in(STDIN_FILENO);
      FdSink out(STDOUT_FILENO);
      serve(std::make_unique<MockBackend>(mock_failures_from_environment()), in, out, write_diagnostic);
      return kExitOk;
    }
    case RunMode::RealServe: return run_real_mode(argv);
  }
  return kExitOk;
}

}  // namespace
}  // namespace quorvin

int main(int argc, char** argv) {
  try {
    return quorvin::run(argc, argv);
  } catch (const std::exception& e) {
    quorvin::write_diagnostic(std::string("fatal: ") + e.what());
    std::abort();
  }
}
