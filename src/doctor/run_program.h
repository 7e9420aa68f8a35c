#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvin::doctor {

struct ProgramRun {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // -1 when it ended by a signal or never started
  std::string output;    // standard output
  std::string failure;   // why it did not start, or ran out of time
};

// Runs `path` with `arguments` (after the program path), standard input from /dev/null, both
// output streams captured; killed when it outlives `limit`. Always reaped.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& arguments,
                       std::chrono::milliseconds limit);

}  // namespace quorvin::doctor
