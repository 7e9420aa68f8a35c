#include "realble/fault_report.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorvin {
namespace {

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

FaultHook& installed_hook() {
  static FaultHook hook;
  return hook;
}

std::string text_of(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
    return "no exception";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

FaultHook set_fault_hook(FaultHook hook) {
  std::lock_guard lock(hook_mutex());
  return std::exchange(installed_hook(), std::move(hook));
}

void report_fault(std::string_view where, std::exception_ptr error) noexcept {
  try {
    const Fault fault{std::string(where), text_of(error)};
    FaultHook hook;
    {
      std::lock_guard lock(hook_mutex());
      hook = installed_hook();
    }
    if (hook) {
      hook(fault);
      return;
    }
#ifdef QUORVIN_ABORT_ON_FAULT
    const std::string line = "[quorvin-ble-bridge] fault in " + fault.where + ": " + fault.what + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::abort();
#endif
  } catch (...) {
    // Reporting must not become a second fault.
  }
}

}  // namespace quorvin
