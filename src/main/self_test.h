#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/backend.h"

namespace quorvin {

struct SelfTestReport {
  std::vector<std::string> output_lines;  // for standard output, without line feeds
  bool ops_ok = true;
  bool notify_ok = false;

  bool passed() const { return ops_ok && notify_ok; }
  // The verdict for standard error, a diagnostic line of its own.
  std::string verdict_line() const;
};

// Drives the six canned requests (status, scan, connect, subscribe, write, read) through the
// dispatcher against `backend`, recording what it pushes.
SelfTestReport run_self_test(Backend& backend);

}  // namespace quorvin
