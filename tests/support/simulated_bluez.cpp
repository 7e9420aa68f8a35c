#include "support/simulated_bluez.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace quorvin::testing_support {
namespace {

using namespace std::chrono_literals;

// Starting a dbus-daemon and a Python dbusmock takes well under a second; commands answer in
// milliseconds, except the waits, which the simulation bounds at 10 s itself.
constexpr auto START_TIMEOUT = 30s;
constexpr auto COMMAND_TIMEOUT = 30s;
constexpr auto EXIT_TIMEOUT = 10s;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += json_quote(items[i]);
  }
  return out + "]";
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

SimulatedBluez::SimulatedBluez() {
  // A simulation that dies must not take the test down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  std::string python = "/usr/bin/python3";
  std::string script = QUORVIN_SIMULATED_BLUEZ;
  char* argv[] = {python.data(), script.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, python.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start " + script);
  }
  try {
    const std::string ready = read_line(START_TIMEOUT);
    if (!ready.starts_with("ready ")) throw std::runtime_error("simulated BlueZ did not start: " + ready);
    address_ = ready.substr(6);
  } catch (...) {
    stop();
    throw;
  }
}

SimulatedBluez::~SimulatedBluez() { stop(); }

void SimulatedBluez::stop() {
  // End of input asks the simulation to stop what it started and exit.
  close_fd(to_child_);
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + EXIT_TIMEOUT;
    siginfo_t info{};
    // Waits without reaping: while the child is unreaped its process group id cannot be reused,
    // so the group kill below reaches only what it started.
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
      ::poll(nullptr, 0, 10);
    }
    ::killpg(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  close_fd(from_child_);
}

std::string SimulatedBluez::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("simulated BlueZ did not answer in time");
    pollfd watched{from_child_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n == 0) throw std::runtime_error("simulated BlueZ exited");
    if (n < 0 && errno != EINTR) throw std::runtime_error("reading from simulated BlueZ failed");
    if (n > 0) buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string SimulatedBluez::command(const std::string& json) {
  const std::string line = json + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("simulated BlueZ is gone");
    written += static_cast<std::size_t>(n);
  }
  const std::string answer = read_line(COMMAND_TIMEOUT);
  if (answer.starts_with("ok")) return answer.size() > 3 ? answer.substr(3) : std::string();
  throw std::runtime_error("simulated BlueZ refused " + json + ": " + answer);
}

std::string SimulatedBluez::add_adapter(const std::string& name, bool powered) {
  return command(R"({"op":"adapter","name":)" + json_quote(name) + R"(,"powered":)" + (powered ? "true" : "false") +
                 "}");
}

std::string SimulatedBluez::add_device(const Device& device) {
  std::string json = R"({"op":"device","adapter":)" + json_quote(device.adapter) + R"(,"address":)" +
                     json_quote(device.address) + R"(,"uuids":)" + json_list(device.uuids) + R"(,"connect":)" +
                     json_quote(device.connect) + R"(,"connected":)" + (device.connected ? "true" : "false") +
                     R"(,"paired":)" + (device.paired ? "true" : "false");
  if (device.mtu) json += R"(,"mtu":)" + std::to_string(*device.mtu);
  if (device.name) json += R"(,"name":)" + json_quote(*device.name);
  if (device.rssi) json += R"(,"rssi":)" + std::to_string(*device.rssi);
  return command(json + "}");
}

std::string SimulatedBluez::add_service(const std::string& device, const std::string& name, const std::string& uuid) {
  return command(R"({"op":"service","device":)" + json_quote(device) + R"(,"name":)" + json_quote(name) +
                 R"(,"uuid":)" + json_quote(uuid) + "}");
}

std::string SimulatedBluez::add_characteristic(const std::string& service, const std::string& name,
                                               const std::string& uuid, const std::vector<std::string>& flags,
                                               const std::string& value_hex, const std::string& read_echo) {
  return command(R"({"op":"characteristic","service":)" + json_quote(service) + R"(,"name":)" + json_quote(name) +
                 R"(,"uuid":)" + json_quote(uuid) + R"(,"flags":)" + json_list(flags) + R"(,"value":)" +
                 json_quote(value_hex) + R"(,"read_echo":)" +
                 (read_echo == "never" ? std::string("null") : json_quote(read_echo)) + "}");
}

std::string SimulatedBluez::notify(const std::string& characteristic, const std::string& value_hex) {
  return command(R"({"op":"notify","path":)" + json_quote(characteristic) + R"(,"value":)" + json_quote(value_hex) +
                 "}");
}

void SimulatedBluez::set_phone_value(const std::string& characteristic, const std::string& value_hex) {
  command(R"({"op":"set_phone_value","path":)" + json_quote(characteristic) + R"(,"value":)" + json_quote(value_hex) +
          "}");
}

void SimulatedBluez::notify_during_next_read(const std::string& characteristic, const std::string& value_hex) {
  command(R"({"op":"notify_during_next_read","path":)" + json_quote(characteristic) + R"(,"value":)" +
          json_quote(value_hex) + "}");
}

void SimulatedBluez::refuse(const std::string& characteristic, const std::string& operation, int att_code) {
  command(R"({"op":"refuse","path":)" + json_quote(characteristic) + R"(,"operation":)" + json_quote(operation) +
          R"(,"att":)" + std::to_string(att_code) + "}");
}

std::string SimulatedBluez::advertise(const Advertisement& advertisement) {
  std::string json = R"({"op":"advertise","adapter":)" + json_quote(advertisement.adapter) + R"(,"address":)" +
                     json_quote(advertisement.address) + R"(,"uuids":)" + json_list(advertisement.uuids) +
                     R"(,"interval_ms":)" + std::to_string(advertisement.interval_ms);
  if (advertisement.name) json += R"(,"name":)" + json_quote(*advertisement.name);
  if (advertisement.rssi) json += R"(,"rssi":)" + std::to_string(*advertisement.rssi);
  return command(json + "}");
}

void SimulatedBluez::stop_advertising(const std::string& address) {
  command(R"({"op":"stop_advertising","address":)" + json_quote(address) + "}");
}

void SimulatedBluez::drop_link(const std::string& device) { on_path("drop_link", "device", device); }

void SimulatedBluez::set_connect_mode(const std::string& device, const std::string& mode) {
  command(R"({"op":"set_connect_mode","device":)" + json_quote(device) + R"(,"mode":)" + json_quote(mode) + "}");
}

bool SimulatedBluez::connect_under_way(const std::string& device) {
  return on_path("connect_under_way", "device", device) == "true";
}

void SimulatedBluez::finish_connect(const std::string& device, const std::string& outcome) {
  command(R"({"op":"finish_connect","device":)" + json_quote(device) + R"(,"outcome":)" + json_quote(outcome) + "}");
}

void SimulatedBluez::power_off(const std::string& adapter) { on_path("power_off", "adapter", adapter); }

void SimulatedBluez::power_on(const std::string& adapter) { on_path("power_on", "adapter", adapter); }

std::string SimulatedBluez::service_changed(const std::string& device) {
  return on_path("service_changed", "device", device);
}

std::string SimulatedBluez::expire(const std::string& device) { return on_path("expire", "device", device); }

void SimulatedBluez::set_temporary_timeout(double seconds) {
  command(R"({"op":"set_temporary_timeout","seconds":)" + std::to_string(seconds) + "}");
}

std::string SimulatedBluez::sessions(const std::string& characteristic) {
  return on_path("sessions", "path", characteristic);
}

std::string SimulatedBluez::discovery_sessions(const std::string& adapter) {
  return on_path("discovery_sessions", "adapter", adapter);
}

void SimulatedBluez::wait_discovery_stopped(const std::string& adapter) {
  on_path("wait_discovery_stopped", "adapter", adapter);
}

std::string SimulatedBluez::last_write(const std::string& characteristic) {
  return on_path("last_write", "path", characteristic);
}

std::string SimulatedBluez::client_name() { return command(R"({"op":"client_name"})"); }

std::string SimulatedBluez::client_read(const std::string& characteristic) {
  return on_path("client_read", "path", characteristic);
}

void SimulatedBluez::client_connect(const std::string& device) { on_path("client_connect", "device", device); }

void SimulatedBluez::client_start_notify(const std::string& characteristic) {
  on_path("client_start_notify", "path", characteristic);
}

void SimulatedBluez::client_stop_notify(const std::string& characteristic) {
  on_path("client_stop_notify", "path", characteristic);
}

int SimulatedBluez::client_acquire_notify(const std::string& characteristic) {
  return std::stoi(on_path("client_acquire_notify", "path", characteristic));
}

std::string SimulatedBluez::client_receive(const std::string& characteristic) {
  return on_path("client_receive", "path", characteristic);
}

void SimulatedBluez::client_release(const std::string& characteristic) {
  on_path("client_release", "path", characteristic);
}

std::string SimulatedBluez::on_path(const std::string& op, const std::string& key, const std::string& path) {
  return command(R"({"op":)" + json_quote(op) + "," + json_quote(key) + ":" + json_quote(path) + "}");
}

void SimulatedBluez::set_bool(const std::string& path, const std::string& interface, const std::string& name,
                              bool value) {
  command(R"({"op":"set","path":)" + json_quote(path) + R"(,"interface":)" + json_quote(interface) + R"(,"name":)" +
          json_quote(name) + R"(,"value":)" + (value ? "true" : "false") + "}");
}

void SimulatedBluez::remove_device(const std::string& adapter, const std::string& device) {
  command(R"({"op":"remove_device","adapter":)" + json_quote(adapter) + R"(,"device":)" + json_quote(device) + "}");
}

void SimulatedBluez::fail(const std::string& path, const std::string& interface, const std::string& method,
                          const std::string& in_signature, const std::string& out_signature,
                          const std::string& error_name, const std::string& message) {
  command(R"({"op":"fail","path":)" + json_quote(path) + R"(,"interface":)" + json_quote(interface) + R"(,"method":)" +
          json_quote(method) + R"(,"in":)" + json_quote(in_signature) + R"(,"out":)" + json_quote(out_signature) +
          R"(,"error":)" + json_quote(error_name) + R"(,"message":)" + json_quote(message) + "}");
}

void SimulatedBluez::fail_next(const std::string& path, const std::string& interface, const std::string& method,
                               const std::string& error_name, const std::string& message, int count) {
  command(R"({"op":"fail_next","path":)" + json_quote(path) + R"(,"interface":)" + json_quote(interface) +
          R"(,"method":)" + json_quote(method) + R"(,"error":)" + json_quote(error_name) + R"(,"message":)" +
          json_quote(message) + R"(,"count":)" + std::to_string(count) + "}");
}

void SimulatedBluez::drop_link_during_next(const std::string& path, const std::string& interface,
                                           const std::string& method) {
  command(R"({"op":"drop_link_during_next","path":)" + json_quote(path) + R"(,"interface":)" + json_quote(interface) +
          R"(,"method":)" + json_quote(method) + "}");
}

void SimulatedBluez::hang(const std::string& path, const std::string& interface, const std::string& method,
                          const std::string& in_signature, const std::string& out_signature) {
  command(R"({"op":"hang","path":)" + json_quote(path) + R"(,"interface":)" + json_quote(interface) + R"(,"method":)" +
          json_quote(method) + R"(,"in":)" + json_quote(in_signature) + R"(,"out":)" + json_quote(out_signature) + "}");
}

int SimulatedBluez::call_count(const std::string& path, const std::string& method) {
  return std::stoi(
      command(R"({"op":"call_count","path":)" + json_quote(path) + R"(,"method":)" + json_quote(method) + "}"));
}

std::string SimulatedBluez::calls(const std::string& path, const std::string& method) {
  return command(R"({"op":"calls","path":)" + json_quote(path) + R"(,"method":)" + json_quote(method) + "}");
}

std::string SimulatedBluez::writes(const std::string& characteristic) {
  return command(R"({"op":"writes","path":)" + json_quote(characteristic) + "}");
}

void SimulatedBluez::wait_call(const std::string& method, int count) {
  command(R"({"op":"wait_call","method":)" + json_quote(method) + R"(,"count":)" + std::to_string(count) + "}");
}

void SimulatedBluez::kill_bluez() { command(R"({"op":"kill_bluez"})"); }

void SimulatedBluez::kill_bus() { command(R"({"op":"kill_bus"})"); }

void SimulatedBluez::start_bluez() { command(R"({"op":"start_bluez"})"); }

void SimulatedBluez::require_security(const std::string& characteristic, const std::string& key) {
  command(R"({"op":"require_security","path":)" + json_quote(characteristic) + R"(,"key":)" + json_quote(key) + "}");
}

void SimulatedBluez::set_phone_user(const std::string& device, const std::string& answer) {
  command(R"({"op":"set_phone_user","device":)" + json_quote(device) + R"(,"answer":)" + json_quote(answer) + "}");
}

void SimulatedBluez::phone_forgets_bond(const std::string& device) {
  command(R"({"op":"phone_forgets_bond","device":)" + json_quote(device) + "}");
}

void SimulatedBluez::set_pairing_step(double seconds) {
  command(R"({"op":"set_pairing_step","seconds":)" + std::to_string(seconds) + "}");
}

void SimulatedBluez::set_link_report_delay(double seconds) {
  command(R"({"op":"set_link_report_delay","seconds":)" + std::to_string(seconds) + "}");
}

std::string SimulatedBluez::agents() { return command(R"({"op":"agents"})"); }

std::string SimulatedBluez::ask_agent(const std::string& device, const std::string& method) {
  return command(R"({"op":"ask_agent","device":)" + json_quote(device) + R"(,"method":)" + json_quote(method) + "}");
}

}  // namespace quorvin::testing_support
