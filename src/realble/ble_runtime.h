#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "protocol/op_error.h"
#include "realble/fault_report.h"

namespace quorvin {

// The runtime every Bluetooth operation and background task of the real backend runs on:
// one I/O and timer context served by a fixed pair of worker threads.
class BleRuntime {
 public:
  static constexpr int WORKER_THREADS = 2;

  // Throws std::system_error when a worker thread cannot be started.
  BleRuntime();
  // Stops the workers; tasks still pending are dropped without running further.
  ~BleRuntime();
  BleRuntime(const BleRuntime&) = delete;
  BleRuntime& operator=(const BleRuntime&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }

  // True on the runtime's own worker threads.
  static bool on_worker_thread();

  // Runs one operation to its end and returns its result. The calling thread, which must be
  // outside the runtime, drives the operation itself: it runs the operation's steps and sleeps
  // while the operation waits, so a call that completes at once costs no thread hand-off. The
  // workers meanwhile run the spawned tasks. If the operation ends by an exception (a fault,
  // never a Bluetooth failure, which goes to report_fault), or the call is nested in a task or in
  // another call, the result is `abandoned`.
  template <class T>
  T run_to_completion(asio::awaitable<T> operation, T abandoned) {
    if (on_worker_thread() || driving_) return abandoned;
    driving_ = true;
    std::optional<T> result;
    bool finished = false;
    // The guard keeps run_one() waiting while the operation waits on another thread.
    auto guard = asio::make_work_guard(caller_context_);
    caller_context_.restart();
    try {
      asio::co_spawn(
          caller_context_,
          [&result, op = std::move(operation)]() mutable -> asio::awaitable<void> {
            result.emplace(co_await std::move(op));
          },
          [&finished](std::exception_ptr error) {
            if (error) report_fault("a Bluetooth operation", error);
            finished = true;
          });
    } catch (...) {
      report_fault("starting a Bluetooth operation", std::current_exception());
      driving_ = false;
      return abandoned;
    }
    // Once spawned, the operation refers to this frame: drive it to its end whatever a handler
    // throws, never leave it behind.
    while (!finished) {
      try {
        caller_context_.run_one();
      } catch (...) {
        report_fault("a completion of a Bluetooth operation", std::current_exception());
      }
    }
    driving_ = false;
    return result ? std::move(*result) : std::move(abandoned);
  }

  template <class T>
  OpResult<T> run_to_completion(asio::awaitable<OpResult<T>> operation) {
    return run_to_completion(std::move(operation),
                             OpResult<T>(op_failure(ErrorCode::Internal, "the Bluetooth operation was abandoned")));
  }

 private:
  // Driven by the thread inside run_to_completion, and only by it.
  asio::io_context caller_context_{1};
  bool driving_ = false;
  asio::io_context context_{WORKER_THREADS};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvin
