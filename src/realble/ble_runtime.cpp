#include "realble/ble_runtime.h"

namespace quorvin {
namespace {

thread_local bool is_worker = false;

}  // namespace

BleRuntime::BleRuntime() : work_(asio::make_work_guard(context_)) {
  try {
    for (int i = 0; i < WORKER_THREADS; ++i) {
      workers_.emplace_back([this] {
        is_worker = true;
        // A task that throws is a fault in that task alone; the worker keeps serving the rest.
        for (;;) {
          try {
            context_.run();
            return;
          } catch (...) {
            report_fault("a Bluetooth runtime task", std::current_exception());
          }
        }
      });
    }
  } catch (...) {
    context_.stop();
    for (auto& worker : workers_) worker.join();
    throw;
  }
}

BleRuntime::~BleRuntime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) worker.join();
}

bool BleRuntime::on_worker_thread() { return is_worker; }

}  // namespace quorvin
