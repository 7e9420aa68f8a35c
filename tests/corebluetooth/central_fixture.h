// The CoreBluetooth central over a simulated CoreBluetooth, on time the test moves, with one
// phone, and the calls a test makes of it: the fixture of the central's CoreBluetooth-only tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "central/corebluetooth/corebluetooth_central.h"
#include "corebluetooth/simulated_corebluetooth.h"
#include "realble/ble_runtime.h"
#include "support/abandoned_result.h"
#include "support/ble_failure_print.h"

namespace quorvin::corebluetooth_central_test {

using testing_support::abandoned;
using testing_support::SimulatedCoreBluetooth;
namespace cb = corebluetooth;
using Bytes = std::vector<std::uint8_t>;

inline const Uuid128 SERVICE = parse_uuid("ae55be01-c0de-e5c1-b1e1-000000000001").value();
inline const Uuid128 COMMAND = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c1").value();
inline const Uuid128 REPLY = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c2").value();
inline const Uuid128 EVENT = parse_uuid("ae55be01-c0de-e5c1-b1e1-0000000000c3").value();
inline const Uuid128 BATTERY = parse_uuid("0000180f-0000-1000-8000-00805f9b34fb").value();
inline const Uuid128 LEVEL = parse_uuid("00002a19-0000-1000-8000-00805f9b34fb").value();
inline const BleFailure NOT_CONNECTED{BleFailureKind::PeripheralNotConnected, {}, {}};
// The limits the central ships with: the simulation's time moves only when a test says so, so
// waiting for one takes no time, and a test sees it pass to the nanosecond.
inline const CoreBluetoothCentralOptions LIMITS;
using namespace std::chrono_literals;
using Pushed = std::optional<std::pair<Uuid128, Bytes>>;

class CoreBluetoothCentralTest : public ::testing::Test {
 protected:
  // A central over a manager in `state`, with one phone: the Quorvin service with COMMAND (write,
  // write without response), REPLY (read, notify, value 01) and EVENT (read, indicate, value 02),
  // and the battery service with LEVEL (read, notify, value 64).
  void start(cb::ManagerState state = cb::ManagerState::PoweredOn,
             cb::Authorization authorization = cb::Authorization::AllowedAlways) {
    create(state, authorization);
    auto adapters = run(central->adapters());
    ASSERT_TRUE(adapters);
    if (!adapters->empty()) adapter = adapters->front();
  }

  // The central over a new simulation, with the limits it ships with; nothing asked of it yet.
  void create(cb::ManagerState state, cb::Authorization authorization) {
    stream.reset();
    phone.reset();
    adapter.reset();
    central.reset();
    auto owned = std::make_unique<SimulatedCoreBluetooth>(state, authorization);
    sim = owned.get();
    phone_id = sim->add_phone({"Pixel",
                               {{SERVICE,
                                 {{COMMAND, char_property::WRITE | char_property::WRITE_WITHOUT_RESPONSE, {}},
                                  {REPLY, char_property::READ | char_property::NOTIFY, {0x01}},
                                  {EVENT, char_property::READ | char_property::INDICATE, {0x02}}}},
                                {BATTERY, {{LEVEL, char_property::READ | char_property::NOTIFY, {0x64}}}}}});
    central = make_corebluetooth_central(std::move(owned), LIMITS);
  }

  // Runs `operation` on the runtime and waits for its answer: ten seconds at most, after which
  // the test fails (a central that leaves a call unanswered must not hang the suite).
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto answered = start_on_runtime(std::move(operation));
    return wait(answered);
  }

  // Starts `operation` on the runtime and returns once the central has handed it to the queue
  // and the queue has dealt with it, leaving the test free to move the world meanwhile.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> operation) {
    const std::uint64_t posted = sim->posts();
    auto answered = start_on_runtime(std::move(operation));
    EXPECT_TRUE(sim->wait_for_posts(posted + 1)) << "the call never reached the queue";
    sim->settle();
    return answered;
  }

  // On a strand of the runtime, so that the call is resumed only once the handler that gave it
  // to the queue has returned: on two threads at once, the answer could otherwise come back
  // while the asking thread is still inside the port's post().
  template <class T>
  std::future<T> start_on_runtime(asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [operation = std::move(operation), promise]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(operation));
        },
        asio::detached);
    return future;
  }

  template <class T>
  T wait(std::future<T>& pending) {
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call never completed";
      return abandoned<T>();
    }
    return pending.get();
  }

  // Scanned: the phone's handle, not yet connected.
  void scan() {
    ASSERT_TRUE(run(adapter->start_discovery({SERVICE})));
    ASSERT_EQ(sim->advertise(phone_id, {"Quorvin", {SERVICE}, {}}, -50), "heard");
    auto known = run(adapter->known_peripherals());
    ASSERT_TRUE(known);
    ASSERT_EQ(known->size(), 1u);
    ASSERT_TRUE(run(adapter->stop_discovery()));
    phone = known->front();
  }

  // Connected, discovered, stream open.
  void attach() {
    ASSERT_TRUE(run(phone->connect()));
    ASSERT_TRUE(run(phone->discover_services()));
    auto opened = run(phone->notification_stream());
    ASSERT_TRUE(opened);
    stream.emplace(std::move(opened).value());
  }

  void link() {
    scan();
    attach();
  }

  // The id texts of the peripherals the adapter lists now.
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    auto known = run(adapter->known_peripherals());
    EXPECT_TRUE(known);
    if (known) {
      for (const auto& peripheral : *known) ids.push_back(peripheral->id_text());
    }
    return ids;
  }

  // Whether the call is still waiting, once what the queue had to do is done.
  template <class T>
  bool waiting(std::future<T>& pending) {
    sim->settle();
    return pending.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
  }

  // The commands the port received after the first `seen`.
  std::vector<std::string> commands_after(std::size_t seen) {
    const auto all = sim->commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end()};
  }

  CharInfo characteristic(const Uuid128& uuid) {
    for (const CharInfo& info : phone->characteristics()) {
      if (info.uuid == uuid) return info;
    }
    ADD_FAILURE() << "no characteristic " << uuid_text(uuid);
    return {};
  }

  // The next notification on the stream, or nothing once it ended.
  Pushed next() {
    auto item = run(stream->next());
    if (!item) return std::nullopt;
    return std::pair{item->uuid, item->value};
  }

  // Destroyed in reverse: the central stops its queue before the runtime it posts to goes.
  BleRuntime runtime;
  std::unique_ptr<Central> central;
  SimulatedCoreBluetooth* sim = nullptr;
  cb::PeripheralId phone_id;
  AdapterHandle adapter;
  PeripheralHandle phone;
  std::optional<NotificationStream> stream;
};

}  // namespace quorvin::corebluetooth_central_test
