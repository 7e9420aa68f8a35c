#pragma once

#include <string>

#include "doctor/check.h"

namespace quorvin::doctor {

// 0 only when no check found a problem; warnings and notes do not count.
int exit_status(const Checks& checks);

// One line per check for a person: its status, subject and what was seen, then the next step
// on a line of its own.
std::string render_text(const Checks& checks);

// {"ok":…,"checks":[{"subject":…,"status":"ok|note|warning|problem","detail":…,"next":…}]}
// on one line, for scripts.
std::string render_json(const Checks& checks);

}  // namespace quorvin::doctor
