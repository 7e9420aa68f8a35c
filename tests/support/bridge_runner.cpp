#include "support/bridge_runner.h"

#include <signal.h>

#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "support/frame_schema_check.h"

extern char** environ;

namespace quorvin::testing_support {

BridgeResult run_bridge(const BridgeRun& run) {
  // A bridge that stops reading early must not take the test process down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ChildRun child;
  child.path = run.executable;
  child.arguments = run.arguments;
  child.environment.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "QUORVIN_BLE_MOCK=", 17) != 0) child.environment->emplace_back(*e);
  }
  child.environment->insert(child.environment->end(), run.environment_extra.begin(), run.environment_extra.end());
  child.input = run.input;
  child.close_output_first = run.close_output_first;
  child.limit = std::chrono::milliseconds(run.timeout_ms);

  const ChildResult ran = run_child(child);
  if (!ran.started) throw std::runtime_error("cannot start " + run.executable + ": " + ran.failure);
  BridgeResult result{ran.output, ran.errors, ran.exit_status, ran.signal, ran.timed_out};
  if (run.check_frames_against_schema) {
    for (const std::string& problem : schema_problems(frames_written(result.output))) ADD_FAILURE() << problem;
  }
  return result;
}

}  // namespace quorvin::testing_support
