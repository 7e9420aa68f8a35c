#include "central/bluez/dbus_connection.h"

#include <poll.h>
#include <pthread.h>

#include <asio/post.hpp>

#include "central/bluez/bluez_names.h"

namespace quorvin::bluez {
namespace {

// The name libdbus gives a connection that is gone; calls after that fail with it.
constexpr const char* DISCONNECTED_ERROR = "org.freedesktop.DBus.Error.Disconnected";
constexpr const char* FAILED_ERROR = "org.freedesktop.DBus.Error.Failed";

DbusErrorInfo error_info(const std::exception& e) {
  if (const auto* dbus_error = dynamic_cast<const sdbus::Error*>(&e)) {
    return DbusErrorInfo{dbus_error->getName(), dbus_error->getMessage()};
  }
  return DbusErrorInfo{FAILED_ERROR, e.what()};
}

}  // namespace

DbusErrorInfo unexpected_reply(const std::exception& e) {
  DbusErrorInfo info = error_info(e);
  info.message = "unexpected reply: " + info.message;
  return info;
}

DbusConnection::DbusConnection(std::vector<std::string> match_rules, SignalHandler on_signal,
                               std::function<void()> on_lost)
    : match_rules_(std::move(match_rules)),
      on_signal_(std::move(on_signal)),
      on_lost_(std::move(on_lost)),
      work_(asio::make_work_guard(io_)),
      deadline_(io_) {
  thread_ = std::thread([this] { run(); });
}

DbusConnection::~DbusConnection() {
  asio::post(io_, [this] { shut_down(); });
  thread_.join();
}

void DbusConnection::run() {
  pthread_setname_np(pthread_self(), "quorvin-dbus");
  open();
  io_.run();
}

void DbusConnection::post(std::function<void()> work) { asio::post(io_, std::move(work)); }

void DbusConnection::open() {
  try {
    // sd-bus reads DBUS_SYSTEM_BUS_ADDRESS here, and waits for the bus's handshake.
    connection_ = sdbus::createSystemBusConnection();
    for (const std::string& rule : match_rules_) {
      matches_.push_back(connection_->addMatch(rule, [this](sdbus::Message& message) { on_signal_(message); }));
    }
    socket_.emplace(io_, connection_->getEventLoopPollData().fd);
  } catch (const std::exception& e) {
    closed_reason_ = error_info(e);
    matches_.clear();
    objects_.clear();
    connection_.reset();
    return;
  }
  process();
}

void DbusConnection::process() {
  // A call sent from a signal or reply handler lands here inside the loop below, which goes on
  // to handle whatever the nested call would have.
  if (!connection_ || closed_reason_ || processing_) return;
  processing_ = true;
  try {
    while (connection_->processPendingRequest()) {
    }
    processing_ = false;
    arm();
  } catch (const std::exception& e) {
    processing_ = false;
    lose(error_info(e));
  }
}

void DbusConnection::arm() {
  const auto poll_data = connection_->getEventLoopPollData();
  if (!reading_) {
    reading_ = true;
    socket_->async_wait(asio::posix::descriptor_base::wait_read, [this](const asio::error_code& ec) {
      reading_ = false;
      if (!ec) process();
    });
  }
  // sd-bus queues what the socket would not take at once and asks for POLLOUT until it is sent.
  if ((poll_data.events & POLLOUT) != 0 && !writing_) {
    writing_ = true;
    socket_->async_wait(asio::posix::descriptor_base::wait_write, [this](const asio::error_code& ec) {
      writing_ = false;
      if (!ec) process();
    });
  }
  if (const auto relative = poll_data.getRelativeTimeout()) {
    deadline_.expires_after(*relative);
    deadline_.async_wait([this](const asio::error_code& ec) {
      if (!ec) process();
    });
  } else {
    deadline_.cancel();
  }
}

void DbusConnection::lose(const DbusErrorInfo& reason) {
  closed_reason_ = reason;
  deadline_.cancel();
  if (socket_) {
    socket_->cancel();
    // The descriptor belongs to sd-bus, which closes it with the connection.
    (void)socket_->release();
    socket_.reset();
  }
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, done] : pending) done(nullptr, &reason);
  if (on_lost_) on_lost_();
}

sdbus::IProxy& DbusConnection::proxy_for(const std::string& path) {
  auto found = proxies_.find(path);
  if (found == proxies_.end()) {
    found = proxies_.emplace(path, sdbus::createProxy(*connection_, BLUEZ_SERVICE, path)).first;
  }
  return *found->second;
}

void DbusConnection::send(DbusCall call, DbusCompletion done) {
  if (!connection_ || closed_reason_) {
    const DbusErrorInfo reason =
        closed_reason_ ? *closed_reason_ : DbusErrorInfo{DISCONNECTED_ERROR, "no connection to the system bus"};
    done(nullptr, &reason);
    return;
  }
  const std::uint64_t id = next_call_id_++;
  pending_.emplace(id, std::move(done));
  try {
    sdbus::IProxy& proxy = proxy_for(call.path);
    auto message = proxy.createMethodCall(call.interface, call.method);
    if (call.write_args) call.write_args(message);
    (void)proxy.callMethod(
        message, [this, id](sdbus::MethodReply& reply, const sdbus::Error* error) { complete(id, reply, error); },
        call.timeout);
  } catch (const std::exception& e) {
    if (auto refused = pending_.extract(id)) {
      const DbusErrorInfo reason = error_info(e);
      refused.mapped()(nullptr, &reason);
    }
  }
  // Sending may have read replies and signals into sd-bus's queue, where the socket no longer
  // shows them.
  process();
}

void DbusConnection::send_without_reply(const DbusCall& call) {
  if (!connection_ || closed_reason_) return;
  try {
    sdbus::IProxy& proxy = proxy_for(call.path);
    auto message = proxy.createMethodCall(call.interface, call.method);
    if (call.write_args) call.write_args(message);
    message.dontExpectReply();
    (void)proxy.callMethod(message);
  } catch (const std::exception&) {
    // Nobody waits for it.
  }
}

bool DbusConnection::export_object(const std::string& path, const std::string& interface,
                                   std::vector<ExportedMethod> methods) {
  if (!connection_ || closed_reason_) return false;
  try {
    auto object = sdbus::createObject(*connection_, path);
    for (ExportedMethod& method : methods) {
      object->registerMethod(interface, method.name, method.input_signature, method.output_signature,
                             [answer = std::move(method.answer)](sdbus::MethodCall call) { answer(call); });
    }
    object->finishRegistration();
    objects_.push_back(std::move(object));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void DbusConnection::complete(std::uint64_t id, sdbus::MethodReply& reply, const sdbus::Error* error) {
  auto node = pending_.extract(id);
  if (node.empty()) return;
  if (error != nullptr) {
    const DbusErrorInfo info{error->getName(), error->getMessage()};
    node.mapped()(nullptr, &info);
    return;
  }
  node.mapped()(&reply, nullptr);
}

void DbusConnection::shut_down() {
  if (before_close_) {
    auto hook = std::move(before_close_);
    before_close_ = nullptr;
    hook();
  }
  if (!closed_reason_) {
    lose(DbusErrorInfo{DISCONNECTED_ERROR, "the Bluetooth central was closed"});
  }
  // sdbus-c++ objects go on the thread that used them; proxies and matches before their
  // connection.
  objects_.clear();
  proxies_.clear();
  matches_.clear();
  connection_.reset();
  work_.reset();
  io_.stop();
}

asio::awaitable<BleResult<void>> DbusConnection::call(DbusCall call) {
  std::function<bool(sdbus::MethodReply&)> read_nothing = [](sdbus::MethodReply&) { return true; };
  auto result = co_await this->call<bool>(std::move(call), std::move(read_nothing));
  if (!result) co_return Unexpected<BleFailure>{std::move(result).error()};
  co_return BleResult<void>{};
}

}  // namespace quorvin::bluez
