#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "central/ble_failure.h"
#include "central/bluez/dbus_error.h"
#include "central/completion.h"

namespace quorvin::bluez {

struct DbusErrorInfo {
  std::string name;
  std::string message;
};

// A reply that could not be read as expected, in the form of an error reply.
DbusErrorInfo unexpected_reply(const std::exception& e);

// The failure kind of an error reply to a call sent with `timeout`.
inline BleFailure failure(const DbusErrorInfo& error, std::chrono::nanoseconds timeout) {
  return failure_from_dbus_error(error.name, error.message, timeout);
}

// One method call to BlueZ. `write_args` runs on the D-Bus thread, because sdbus-c++ messages
// and variants must stay on the thread of their connection.
struct DbusCall {
  std::string path;
  std::string interface;
  std::string method;
  std::chrono::microseconds timeout;
  std::function<void(sdbus::MethodCall&)> write_args;
};

// A method of an object this central exports (its pairing agent), answered on the D-Bus thread.
struct ExportedMethod {
  std::string name;
  std::string input_signature;
  std::string output_signature;
  std::function<void(sdbus::MethodCall&)> answer;
};

// What one call came to, on the D-Bus thread: exactly one of `reply` and `error` is set.
using DbusCompletion = std::function<void(sdbus::MethodReply* reply, const DbusErrorInfo* error)>;

// The system bus connection and the one thread that touches it.
//
// sd-bus connections are not thread-safe, so every sdbus-c++ object (connection, proxies,
// messages, variants) lives on the D-Bus thread, which runs a private io_context: an Asio
// descriptor wait on the bus socket and a timer for sd-bus's own deadlines (method call
// timeouts) drive processPendingRequest(). Coroutines on other executors reach it through
// call(), which completes on the awaiting coroutine's executor.
//
// The bus is opened on the D-Bus thread after construction, so building never blocks; when it
// cannot be opened, every call fails with the reason.
class DbusConnection {
 public:
  using SignalHandler = std::function<void(sdbus::Message&)>;

  // `on_signal` receives the signals of `match_rules` and `on_lost` learns that the connection
  // closed; both run on the D-Bus thread. Throws std::system_error when no thread can be
  // started.
  DbusConnection(std::vector<std::string> match_rules, SignalHandler on_signal, std::function<void()> on_lost);

  // Never on the D-Bus thread. Pending calls fail, then the thread stops.
  ~DbusConnection();

  DbusConnection(const DbusConnection&) = delete;
  DbusConnection& operator=(const DbusConnection&) = delete;

  // Any thread: runs `work` on the D-Bus thread.
  void post(std::function<void()> work);

  // D-Bus thread only. Sends the call; `done` runs on the D-Bus thread when it completes, is
  // refused or times out, and also when the connection closes first.
  void send(DbusCall call, DbusCompletion done);

  // D-Bus thread only. Sends the call and waits for no answer (sd-bus sends it before the
  // connection closes).
  void send_without_reply(const DbusCall& call);

  // D-Bus thread only. Exports an object with the methods of `interface`; it answers until the
  // connection closes. False when the bus is not open or refuses the object.
  bool export_object(const std::string& path, const std::string& interface, std::vector<ExportedMethod> methods);

  // D-Bus thread only: `hook` runs there as the connection closes, while calls can still be
  // sent.
  void before_close(std::function<void()> hook) { before_close_ = std::move(hook); }

  // D-Bus thread only. Handles every message that has already arrived, so that what BlueZ
  // announced before a call is known when the call is made.
  void catch_up() { process(); }

  // D-Bus thread only: for timers that run beside the bus.
  asio::io_context& io() { return io_; }

  // Any executor. The reply is read on the D-Bus thread by `read_reply` (which may throw
  // sdbus::Error on a reply of the wrong shape) and the coroutine resumes on its own executor.
  template <class T>
  asio::awaitable<BleResult<T>> call(DbusCall call, std::function<T(sdbus::MethodReply&)> read_reply);
  asio::awaitable<BleResult<void>> call(DbusCall call);

  // The same, with a refusal kept as BlueZ's error name and message, for the callers that
  // treat one refusal as success.
  template <class T>
  asio::awaitable<Expected<T, DbusErrorInfo>> call_raw(DbusCall call, std::function<T(sdbus::MethodReply&)> read_reply);

 private:
  void run();
  void open();
  void process();
  void arm();
  void lose(const DbusErrorInfo& reason);
  void complete(std::uint64_t id, sdbus::MethodReply& reply, const sdbus::Error* error);
  void shut_down();
  sdbus::IProxy& proxy_for(const std::string& path);

  std::vector<std::string> match_rules_;
  SignalHandler on_signal_;
  std::function<void()> on_lost_;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  // D-Bus thread only, from here to the thread.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::optional<DbusErrorInfo> closed_reason_;  // why calls cannot be sent
  std::vector<sdbus::Slot> matches_;
  std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
  std::vector<std::unique_ptr<sdbus::IObject>> objects_;
  std::function<void()> before_close_;
  // Completions are kept here rather than inside sdbus-c++, so that every one of them runs even
  // when the connection goes away.
  std::map<std::uint64_t, DbusCompletion> pending_;
  std::uint64_t next_call_id_ = 0;
  std::optional<asio::posix::stream_descriptor> socket_;
  asio::steady_timer deadline_;
  bool processing_ = false;  // sd-bus must not be driven from inside its own callbacks
  bool reading_ = false;
  bool writing_ = false;

  std::thread thread_;
};

// Not a coroutine, like every function here that hands a capturing lambda to await_callback:
// GCC 12 destroys such a lambda temporary twice when it stands in a co_await expression.
template <class T>
asio::awaitable<Expected<T, DbusErrorInfo>> DbusConnection::call_raw(DbusCall call,
                                                                     std::function<T(sdbus::MethodReply&)> read_reply) {
  using Result = Expected<T, DbusErrorInfo>;
  return await_callback<Result>(
      [this, call = std::move(call), read_reply = std::move(read_reply)](Resumer<Result> resume) mutable {
        post([this, call = std::move(call), read_reply = std::move(read_reply), resume]() mutable {
          send(std::move(call),
               [read_reply = std::move(read_reply), resume](sdbus::MethodReply* reply, const DbusErrorInfo* error) {
                 if (error != nullptr) {
                   resume(Result(Unexpected<DbusErrorInfo>{*error}));
                   return;
                 }
                 try {
                   resume(Result(read_reply(*reply)));
                 } catch (const std::exception& e) {
                   resume(Result(Unexpected<DbusErrorInfo>{unexpected_reply(e)}));
                 }
               });
        });
      });
}

template <class T>
asio::awaitable<BleResult<T>> DbusConnection::call(DbusCall call, std::function<T(sdbus::MethodReply&)> read_reply) {
  const auto timeout = call.timeout;
  auto result = co_await call_raw<T>(std::move(call), std::move(read_reply));
  if (!result) co_return Unexpected<BleFailure>{failure(result.error(), timeout)};
  co_return std::move(result).value();
}

}  // namespace quorvin::bluez
