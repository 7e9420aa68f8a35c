#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

struct ChildRun {
  std::string path;
  std::vector<std::string> arguments;  // after the program path
  // The child's whole environment as "NAME=value"; nothing: this process's own.
  std::optional<std::vector<std::string>> environment;
  std::string input;                // written to standard input, which is then closed
  bool errors_into_output = false;  // standard error goes into `output`, in the order written
  bool close_output_first = false;  // the reader of standard output is gone from the start
  std::chrono::milliseconds limit{30000};
};

struct ChildResult {
  bool started = false;
  std::string failure;  // why it did not start
  bool timed_out = false;
  int exit_status = -1;  // -1 when it did not start or ended by a signal
  int signal = 0;        // the signal that ended it (SIGKILL when it outlived the limit)
  std::string output;    // standard output
  std::string errors;    // standard error, unless it went into `output`
};

// Runs a program with pipes on its three standard streams: writes `input`, collects what it
// writes until both outputs close, and kills it when it outlives `limit`. The child is reaped on
// every path, and the call never throws. It writes to a child that may stop reading: a caller
// that gives `input` ignores SIGPIPE, or a child that stops early ends the caller too. The
// child itself starts with SIGPIPE at its default.
ChildResult run_child(const ChildRun& run);

}  // namespace quorvin
