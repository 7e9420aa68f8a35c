#pragma once

#include <string>
#include <vector>

namespace quorvin::testing_support {

struct BridgeRun {
  std::string executable = QUORVIN_BRIDGE_EXE;
  std::vector<std::string> arguments;          // after the program path
  std::vector<std::string> environment_extra;  // "NAME=value"; QUORVIN_BLE_MOCK is always cleared first
  std::string input;                           // written to standard input, which is then closed
  bool close_output_first = false;             // the reader of standard output is gone from the start
  int timeout_ms = 30000;
  // Every frame written is held to docs/protocol.schema.json, and each one that breaks it fails
  // the test. Off only where a test checks each frame itself and would wait long for the
  // validator, such as the load test's hundred thousand.
  bool check_frames_against_schema = true;
};

struct BridgeResult {
  std::string output;
  std::string error;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
};

// Runs the built bridge with pipes on all three standard streams; the child is always reaped
// (killed first when it outlives the timeout). A frame that breaks the schema is a test failure.
BridgeResult run_bridge(const BridgeRun& run);

}  // namespace quorvin::testing_support
