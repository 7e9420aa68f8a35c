#pragma once

#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include "central/bluez/bluez_central.h"
#include "support/ble_failure_print.h"
#include "support/simulated_bluez.h"

// The BlueZ central through the Central interface, against the simulated bluetoothd on a private
// bus: what every test of it shares. The tests themselves are in one file per concern
// (adapters and discovery, links, GATT calls, notifications, BlueZ or the bus going away).
namespace quorvin::bluez_testing {

using testing_support::SimulatedBluez;

inline constexpr const char* QUORVIN_SERVICE = "ae55be01-c0de-e5c1-b1e1-000000000001";
inline constexpr const char* AUTH_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000002";     // read, notify
inline constexpr const char* REQUEST_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000003";  // write
inline constexpr const char* COMMAND_CHAR =
    "ae55be01-c0de-e5c1-b1e1-000000000010";  // write, write-without-response, notify
inline constexpr const char* EMPTY_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000011";  // read, empty value
inline constexpr const char* TAKEN_CHAR = "ae55be01-c0de-e5c1-b1e1-000000000012";  // read, notify
inline constexpr const char* BATTERY_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb";
inline constexpr const char* BATTERY_LEVEL = "00002a19-0000-1000-8000-00805f9b34fb";  // read, notify
inline constexpr const char* HEART_RATE_SERVICE = "0000180d-0000-1000-8000-00805f9b34fb";

inline constexpr const char* DEVICE1 = "org.bluez.Device1";
inline constexpr const char* GATT_CHARACTERISTIC1 = "org.bluez.GattCharacteristic1";

// Long enough for any operation against the simulation; only a hang reaches it.
inline constexpr auto OPERATION_LIMIT = std::chrono::seconds(60);

inline Uuid128 uuid(const char* text) { return parse_uuid(text).value(); }

template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

// The backend's runtime in miniature: an io_context with two worker threads.
class TestRuntime {
 public:
  TestRuntime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~TestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
  }

  // Starts the operation on a worker; the future gives its result.
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, optional_result(std::move(operation)), asio::use_future);
  }

  template <class T>
  static T finish(std::future<std::optional<T>>& pending) {
    if (pending.wait_for(OPERATION_LIMIT) != std::future_status::ready) {
      throw std::runtime_error("the operation did not complete");
    }
    return std::move(*pending.get());
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    auto pending = start(std::move(operation));
    return finish(pending);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// A Quorvin phone as BlueZ shows it once connected: the Quorvin service with four
// characteristics and a battery service beside it.
struct Phone {
  std::string address;
  std::string device;
  std::string service;
  std::string auth;
  std::string request;
  std::string command;
  std::string empty;
  std::string battery_service;
  std::string battery_level;
};

Phone add_phone(SimulatedBluez& bluez, const std::string& address, const std::string& connect = "resolves",
                const std::string& adapter = "hci0");

CharInfo char_at(const std::vector<CharInfo>& characteristics, const std::string& path);

class BluezCentralTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bluez.address().c_str(), 1); }

  AdapterHandle first_adapter(Central& central);

  // The phone's advertisement as the radio hears it.
  void advertise(const std::string& address, const std::string& adapter = "hci0");

  // A scan that hears the phone, as the backend makes it.
  PeripheralHandle peripheral(Adapter& adapter, const std::string& address);

  // Connected, discovered, its stream open: what a connect of the backend leaves behind.
  struct Connected {
    PeripheralHandle handle;
    std::vector<CharInfo> characteristics;
    std::optional<NotificationStream> stream;
  };
  Connected connect(Adapter& adapter, const std::string& address);

  // The simulation outlives the runtime, whose coroutines may still wait on the bus.
  SimulatedBluez bluez;
  TestRuntime runtime;
};

}  // namespace quorvin::bluez_testing
