#pragma once

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "op_error.h"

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

  // Runs one operation on the runtime and waits for its result on the calling thread, which
  // must be outside the runtime: a worker waiting for its own runtime could wait forever. If
  // the operation ends by an exception (a fault, never a Bluetooth failure), or is called from
  // a worker, the result is `abandoned`.
  template <class T>
  T run_to_completion(asio::awaitable<T> operation, T abandoned) {
    if (on_worker_thread()) return abandoned;
    try {
      std::optional<T> result;
      std::future<void> done = asio::co_spawn(
          context_,
          [&result, op = std::move(operation)]() mutable -> asio::awaitable<void> {
            result.emplace(co_await std::move(op));
          },
          asio::use_future);
      done.get();
      return std::move(*result);
    } catch (...) {
      return abandoned;
    }
  }

  template <class T>
  OpResult<T> run_to_completion(asio::awaitable<OpResult<T>> operation) {
    return run_to_completion(std::move(operation),
                             OpResult<T>(op_failure(ErrorCode::Internal, "the Bluetooth operation was abandoned")));
  }

 private:
  asio::io_context context_{WORKER_THREADS};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvin
