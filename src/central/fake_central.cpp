#include "central/fake_central.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/hex_text.h"

namespace quorvin {
namespace {

// Runs a call's script: waits its delay (or just goes once through the executor, so nothing
// completes inline) and yields its failure, if any.
asio::awaitable<std::optional<BleFailure>> play(FakeScripts& scripts, FakeCall call) {
  auto executor = co_await asio::this_coro::executor;
  const auto script = scripts.take(call);
  if (script && script->delay > std::chrono::nanoseconds::zero()) {
    asio::steady_timer timer(executor, script->delay);
    asio::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  } else {
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (script && script->failure) co_return script->failure;
  co_return std::nullopt;
}

}  // namespace

void FakeScripts::add(FakeCall call, FakeScript script) {
  std::lock_guard lock(mutex_);
  scripts_[call].push_back(std::move(script));
}

std::optional<FakeScript> FakeScripts::take(FakeCall call) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(call);
  if (found == scripts_.end() || found->second.empty()) return std::nullopt;
  FakeScript script = std::move(found->second.front());
  found->second.pop_front();
  return script;
}

std::vector<FakeCall> FakeScripts::unused() const {
  std::lock_guard lock(mutex_);
  std::vector<FakeCall> calls;
  for (const auto& [call, queue] : scripts_) {
    calls.insert(calls.end(), queue.size(), call);
  }
  return calls;
}

void FakeCallLog::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> FakeCallLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

bool FakeCallLog::contains(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

FakeCentral::FakeCentral() : scripts_(std::make_shared<FakeScripts>()), log_(std::make_shared<FakeCallLog>()) {}

FakeAdapter& FakeCentral::add_adapter(std::string name) {
  std::lock_guard lock(mutex_);
  adapters_.push_back(std::make_shared<FakeAdapter>(std::move(name), scripts_, log_));
  return *adapters_.back();
}

asio::awaitable<BleResult<std::vector<AdapterHandle>>> FakeCentral::adapters() {
  log_->add("adapters");
  if (auto failure = co_await play(*scripts_, FakeCall::Adapters)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  co_return std::vector<AdapterHandle>(adapters_.begin(), adapters_.end());
}

FakeAdapter::FakeAdapter(std::string name, std::shared_ptr<FakeScripts> scripts, std::shared_ptr<FakeCallLog> log)
    : name_(std::move(name)), scripts_(std::move(scripts)), log_(std::move(log)) {}

FakePeripheral& FakeAdapter::add_peripheral(std::string id) {
  std::lock_guard lock(mutex_);
  peripherals_.push_back(std::make_shared<FakePeripheral>(std::move(id), scripts_, log_));
  return *peripherals_.back();
}

bool FakeAdapter::discovering() const {
  std::lock_guard lock(mutex_);
  return discovering_;
}

asio::awaitable<BleResult<void>> FakeAdapter::start_discovery(std::vector<Uuid128> services) {
  std::string entry = name_ + " start_discovery";
  for (const auto& service : services) entry.append(" ").append(uuid_text(service));
  log_->add(std::move(entry));
  if (auto failure = co_await play(*scripts_, FakeCall::StartDiscovery)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  discovering_ = true;
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> FakeAdapter::stop_discovery() {
  log_->add(name_ + " stop_discovery");
  if (auto failure = co_await play(*scripts_, FakeCall::StopDiscovery)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  discovering_ = false;
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<std::vector<PeripheralHandle>>> FakeAdapter::known_peripherals() {
  log_->add(name_ + " known_peripherals");
  if (auto failure = co_await play(*scripts_, FakeCall::KnownPeripherals)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  co_return std::vector<PeripheralHandle>(peripherals_.begin(), peripherals_.end());
}

FakePeripheral::FakePeripheral(std::string id, std::shared_ptr<FakeScripts> scripts, std::shared_ptr<FakeCallLog> log)
    : id_(std::move(id)), scripts_(std::move(scripts)), log_(std::move(log)) {}

void FakePeripheral::set_properties(std::optional<PeripheralProperties> properties) {
  std::lock_guard lock(mutex_);
  properties_ = std::move(properties);
}

void FakePeripheral::add_characteristic(const Uuid128& service, const Uuid128& uuid, std::uint8_t properties,
                                        std::vector<std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  const std::string locator = id_ + "/char" + std::to_string(chars_.size());
  chars_.push_back(Characteristic{CharInfo{uuid, service, properties, locator}, std::move(value), {}, {}});
}

std::shared_ptr<NotificationChannel> FakePeripheral::drop_link_locked() {
  connected_ = false;
  brought_up_ = false;
  subscribed_.clear();
  std::shared_ptr<NotificationChannel> stream;
  stream.swap(stream_);
  return stream;
}

void FakePeripheral::set_connected(bool connected) {
  std::shared_ptr<NotificationChannel> stream;
  {
    std::lock_guard lock(mutex_);
    if (connected) {
      connected_ = true;
    } else {
      stream = drop_link_locked();
    }
  }
  if (stream) stream->end();
}

void FakePeripheral::notify(const Uuid128& uuid, std::vector<std::uint8_t> value) {
  std::shared_ptr<NotificationChannel> stream;
  {
    std::lock_guard lock(mutex_);
    if (std::find(subscribed_.begin(), subscribed_.end(), uuid) == subscribed_.end()) return;
    stream = stream_;
  }
  if (stream) stream->push(CharNotification{uuid, std::move(value)});
}

void FakePeripheral::notify_during_next_read(const Uuid128& uuid, std::vector<std::uint8_t> value) {
  std::lock_guard lock(mutex_);
  for (auto& characteristic : chars_) {
    if (characteristic.info.uuid == uuid) characteristic.notify_during_read.push_back(std::move(value));
  }
}

void FakePeripheral::end_stream() {
  std::shared_ptr<NotificationChannel> stream;
  {
    std::lock_guard lock(mutex_);
    stream.swap(stream_);
  }
  if (stream) stream->end();
}

void FakePeripheral::move_characteristics() {
  std::lock_guard lock(mutex_);
  ++moves_;
  for (std::size_t i = 0; i < chars_.size(); ++i) {
    chars_[i].info.locator = id_ + "/moved" + std::to_string(moves_) + "/char" + std::to_string(i);
  }
}

bool FakePeripheral::subscribed(const Uuid128& uuid) const {
  std::lock_guard lock(mutex_);
  return std::find(subscribed_.begin(), subscribed_.end(), uuid) != subscribed_.end();
}

std::string FakePeripheral::last_write_type(const Uuid128& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& characteristic : chars_) {
    if (characteristic.info.uuid == uuid) return characteristic.last_write_type;
  }
  return {};
}

bool FakePeripheral::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::vector<std::uint8_t> FakePeripheral::value_of(const Uuid128& uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& characteristic : chars_) {
    if (characteristic.info.uuid == uuid) return characteristic.value;
  }
  return {};
}

int FakePeripheral::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

asio::awaitable<BleResult<std::optional<PeripheralProperties>>> FakePeripheral::properties() {
  log_->add("properties " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::Properties)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  co_return properties_;
}

asio::awaitable<BleResult<bool>> FakePeripheral::is_connected() {
  log_->add("is_connected " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::IsConnected)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  co_return connected_;
}

asio::awaitable<BleResult<void>> FakePeripheral::connect() {
  log_->add("connect " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::Connect)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  if (!connected_) brought_up_ = true;
  connected_ = true;
  co_return BleResult<void>{};
}

// Releases what this central holds; the link goes down only when this central brought it up,
// since another application may be using a link that was up before.
asio::awaitable<BleResult<void>> FakePeripheral::disconnect() {
  log_->add("disconnect " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::Disconnect)) co_return Unexpected<BleFailure>{*failure};
  std::shared_ptr<NotificationChannel> stream;
  {
    std::lock_guard lock(mutex_);
    subscribed_.clear();
    if (brought_up_) stream = drop_link_locked();
  }
  if (stream) stream->end();
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> FakePeripheral::discover_services() {
  log_->add("discover_services " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::DiscoverServices)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  if (!connected_) co_return ble_failure(BleFailureKind::PeripheralNotConnected);
  discovered_ = true;
  co_return BleResult<void>{};
}

std::vector<CharInfo> FakePeripheral::characteristics() {
  std::lock_guard lock(mutex_);
  std::vector<CharInfo> infos;
  if (!discovered_) return infos;
  for (const auto& characteristic : chars_) infos.push_back(characteristic.info);
  return infos;
}

FakePeripheral::Characteristic* FakePeripheral::find_locked(const CharInfo& info) {
  for (auto& characteristic : chars_) {
    if (characteristic.info.uuid == info.uuid && characteristic.info.service_uuid == info.service_uuid &&
        info.locator.starts_with(id_ + "/")) {
      return &characteristic;
    }
  }
  return nullptr;
}

asio::awaitable<BleResult<std::vector<std::uint8_t>>> FakePeripheral::read(CharInfo info) {
  log_->add("read " + info.locator);
  if (auto failure = co_await play(*scripts_, FakeCall::Read)) co_return Unexpected<BleFailure>{*failure};
  std::vector<std::uint8_t> answer;
  std::optional<std::vector<std::uint8_t>> notified;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) co_return ble_failure(BleFailureKind::PeripheralNotConnected);
    auto* characteristic = find_locked(info);
    if (characteristic == nullptr) co_return ble_failure(BleFailureKind::CharacteristicMissing);
    answer = characteristic->value;
    if (!characteristic->notify_during_read.empty()) {
      notified = std::move(characteristic->notify_during_read.front());
      characteristic->notify_during_read.pop_front();
    }
  }
  if (notified) notify(info.uuid, std::move(*notified));
  co_return answer;
}

asio::awaitable<BleResult<void>> FakePeripheral::write(CharInfo info, std::vector<std::uint8_t> value, WriteMode mode) {
  const std::string type = sent_as_command(mode, info.properties) ? "command" : "request";
  log_->add("write " + info.locator + " " + hex_text(value) + " " + type);
  if (auto failure = co_await play(*scripts_, FakeCall::Write)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  if (!connected_) co_return ble_failure(BleFailureKind::PeripheralNotConnected);
  auto* characteristic = find_locked(info);
  if (characteristic == nullptr) co_return ble_failure(BleFailureKind::CharacteristicMissing);
  characteristic->value = std::move(value);
  characteristic->last_write_type = type;
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> FakePeripheral::subscribe(CharInfo info) {
  log_->add("subscribe " + info.locator);
  if (auto failure = co_await play(*scripts_, FakeCall::Subscribe)) co_return Unexpected<BleFailure>{*failure};
  std::lock_guard lock(mutex_);
  if (!connected_) co_return ble_failure(BleFailureKind::PeripheralNotConnected);
  if (find_locked(info) == nullptr) co_return ble_failure(BleFailureKind::CharacteristicMissing);
  if (std::find(subscribed_.begin(), subscribed_.end(), info.uuid) == subscribed_.end()) {
    subscribed_.push_back(info.uuid);
  }
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<NotificationStream>> FakePeripheral::notification_stream() {
  log_->add("notification_stream " + id_);
  if (auto failure = co_await play(*scripts_, FakeCall::NotificationStream)) co_return Unexpected<BleFailure>{*failure};
  auto channel = std::make_shared<NotificationChannel>();
  std::shared_ptr<NotificationChannel> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(stream_, channel);
    ++open_streams_;
  }
  if (previous) previous->end();
  co_return NotificationStream(std::move(channel));
}

}  // namespace quorvin
