#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "central/central.h"

namespace quorvin {

// The calls a test can script on the fake central.
enum class FakeCall {
  Adapters,
  StartDiscovery,
  StopDiscovery,
  KnownPeripherals,
  Properties,
  IsConnected,
  Connect,
  Disconnect,
  DiscoverServices,
  Read,
  Write,
  Subscribe,
  NotificationStream,
};

// What a scripted call does instead of its normal work: fail, or succeed after a delay.
struct FakeScript {
  std::optional<BleFailure> failure;
  std::chrono::nanoseconds delay{0};
};

// Scripted responses, per call, used in order. Shared by the fake's objects.
class FakeScripts {
 public:
  void add(FakeCall call, FakeScript script);
  std::optional<FakeScript> take(FakeCall call);
  // Scripts no call has used; a test that scripted them expected those calls.
  std::vector<FakeCall> unused() const;

 private:
  mutable std::mutex mutex_;
  std::map<FakeCall, std::deque<FakeScript>> scripts_;
};

class FakePeripheral;

// The record of every call the fake received, in order, as text: "connect AA:01",
// "write <path> 68656c6c6f request". Tests compare against it.
class FakeCallLog {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// An in-memory central for tests and benchmarks, scriptable from any thread while the backend
// uses it. Every call completes through the awaiting coroutine's executor, never inline, as a
// real stack would.
class FakeCentral final : public Central {
 public:
  FakeCentral();

  // A new adapter, listed after those added before.
  class FakeAdapter& add_adapter(std::string name);
  FakeScripts& scripts() { return *scripts_; }
  FakeCallLog& log() { return *log_; }

  asio::awaitable<BleResult<std::vector<AdapterHandle>>> adapters() override;

 private:
  std::shared_ptr<FakeScripts> scripts_;
  std::shared_ptr<FakeCallLog> log_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeAdapter>> adapters_;
};

class FakeAdapter final : public Adapter {
 public:
  FakeAdapter(std::string name, std::shared_ptr<FakeScripts> scripts, std::shared_ptr<FakeCallLog> log);

  // A peripheral the adapter knows from now on (known_peripherals lists it).
  FakePeripheral& add_peripheral(std::string id);
  bool discovering() const;

  asio::awaitable<BleResult<void>> start_discovery(std::vector<Uuid128> services) override;
  asio::awaitable<BleResult<void>> stop_discovery() override;
  asio::awaitable<BleResult<std::vector<PeripheralHandle>>> known_peripherals() override;

 private:
  std::string name_;
  std::shared_ptr<FakeScripts> scripts_;
  std::shared_ptr<FakeCallLog> log_;
  mutable std::mutex mutex_;
  bool discovering_ = false;
  std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
};

class FakePeripheral final : public Peripheral {
 public:
  FakePeripheral(std::string id, std::shared_ptr<FakeScripts> scripts, std::shared_ptr<FakeCallLog> log);

  // Scripting. Any thread.
  void set_properties(std::optional<PeripheralProperties> properties);
  void add_characteristic(const Uuid128& service, const Uuid128& uuid, std::uint8_t properties,
                          std::vector<std::uint8_t> value = {});
  // The link as another application, or the radio, leaves it: up (brought up by someone else),
  // or down, which ends the stream and every subscription, as a lost link does.
  void set_connected(bool connected);
  // The phone notifies a value: it reaches the stream opened last only when the characteristic
  // was subscribed on this link, as a real stack delivers only what its client turned on.
  void notify(const Uuid128& uuid, std::vector<std::uint8_t> value);
  // The phone notifies `value` after it received the next read of the characteristic and took
  // that read's answer, before it sends the answer.
  void notify_during_next_read(const Uuid128& uuid, std::vector<std::uint8_t> value);
  // Ends the stream opened last (the stack gave up on it), leaving the link up.
  void end_stream();
  // The phone's GATT table changes (Service Changed): every characteristic gets a new locator,
  // so only a lookup by UUID at use still finds it; subscriptions stay on.
  void move_characteristics();

  // What the fake saw. Any thread.
  bool connected() const;
  bool subscribed(const Uuid128& uuid) const;
  std::vector<std::uint8_t> value_of(const Uuid128& uuid) const;
  // The write mode of the last write to the characteristic: "request" or "command".
  std::string last_write_type(const Uuid128& uuid) const;
  int open_streams() const;

  std::string id_text() const override { return id_; }
  asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override;
  asio::awaitable<BleResult<bool>> is_connected() override;
  asio::awaitable<BleResult<void>> connect() override;
  asio::awaitable<BleResult<void>> disconnect() override;
  asio::awaitable<BleResult<void>> discover_services() override;
  std::vector<CharInfo> characteristics() override;
  asio::awaitable<BleResult<std::vector<std::uint8_t>>> read(CharInfo info) override;
  asio::awaitable<BleResult<void>> write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) override;
  asio::awaitable<BleResult<void>> subscribe(CharInfo info) override;
  asio::awaitable<BleResult<NotificationStream>> notification_stream() override;

 private:
  struct Characteristic {
    CharInfo info;
    std::vector<std::uint8_t> value;
    std::string last_write_type;
    std::deque<std::vector<std::uint8_t>> notify_during_read;
  };

  // The characteristic `info` names, found by its UUIDs (locators go stale when it moves).
  Characteristic* find_locked(const CharInfo& info);
  // The link went down: the stream ends and subscriptions are forgotten.
  std::shared_ptr<NotificationChannel> drop_link_locked();

  std::string id_;
  std::shared_ptr<FakeScripts> scripts_;
  std::shared_ptr<FakeCallLog> log_;
  mutable std::mutex mutex_;
  std::optional<PeripheralProperties> properties_{PeripheralProperties{}};
  std::vector<Characteristic> chars_;
  bool connected_ = false;
  bool brought_up_ = false;  // by this central's connect
  bool discovered_ = false;
  int moves_ = 0;
  std::vector<Uuid128> subscribed_;
  int open_streams_ = 0;
  std::shared_ptr<NotificationChannel> stream_;
};

}  // namespace quorvin
