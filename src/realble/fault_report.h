#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace quorvin {

// An exception inside the Bluetooth runtime is a bug, never a Bluetooth failure (those are
// values). Where one is caught, the caller still gets the answer it would (an abandoned
// operation, a dropped push), and the reason goes here, so that it is not lost: to the hook a
// test installs, or, in sanitizer and fuzzing builds without a hook, to standard error followed
// by an abort, so that the fault fails the run that found it. Release builds say nothing: the
// bridge's standard error carries only its own few lines.
struct Fault {
  std::string where;  // what was running
  std::string what;   // the exception's text
};
using FaultHook = std::function<void(const Fault&)>;

// Installs `hook` (nothing removes it); returns the one installed before. Any thread.
FaultHook set_fault_hook(FaultHook hook);

// Any thread; never throws.
void report_fault(std::string_view where, std::exception_ptr error) noexcept;

}  // namespace quorvin
