#include "central/corebluetooth/central_state.h"

#include <algorithm>
#include <limits>

namespace quorvin::corebluetooth {
namespace {

std::int16_t clamp_rssi(int rssi) {
  return static_cast<std::int16_t>(
      std::clamp(rssi, int{std::numeric_limits<std::int16_t>::min()}, int{std::numeric_limits<std::int16_t>::max()}));
}

void add_unique(std::vector<Uuid128>& into, const std::vector<Uuid128>& from) {
  for (const Uuid128& uuid : from) {
    if (std::find(into.begin(), into.end(), uuid) == into.end()) into.push_back(uuid);
  }
}

}  // namespace

CentralState::CentralState(CoreBluetoothPort& port, CoreBluetoothCentralOptions options)
    : port_(port), options_(options) {}

CentralState::~CentralState() {
  for (auto& [id, link] : peripherals_) {
    if (link.channel) link.channel->end();
  }
}

bool CentralState::settled() const {
  // A refused authorization is final whatever state the manager still reports.
  return (state_ != ManagerState::Unknown && state_ != ManagerState::Resetting) ||
         authorization_ == Authorization::Denied || authorization_ == Authorization::Restricted;
}

BleResult<void> CentralState::readiness() const {
  if (authorization_ == Authorization::Denied || authorization_ == Authorization::Restricted) {
    return ble_failure(BleFailureKind::PermissionRefused);
  }
  switch (state_) {
    case ManagerState::PoweredOn: return {};
    case ManagerState::Unauthorized:
      // Denied or restricted: the system asked the user once, with the executable's usage text,
      // and only the Privacy settings change it now.
      return ble_failure(BleFailureKind::PermissionRefused);
    case ManagerState::PoweredOff: return ble_failure(BleFailureKind::RuntimeFailure, "Bluetooth is switched off");
    case ManagerState::Unsupported: return ble_failure(BleFailureKind::Unsupported, "this Mac has no Bluetooth LE");
    case ManagerState::Unknown:
    case ManagerState::Resetting: break;
  }
  return ble_timeout(options_.ready_timeout);
}

void CentralState::when_settled(std::function<void(ManagerState)> then) {
  if (settled()) {
    then(state_);
    return;
  }
  const std::uint64_t id = next_wait_++;
  settle_waiters_.emplace(id, std::move(then));
  port_.post_after(options_.state_settle_timeout, [this, id] {
    auto node = settle_waiters_.extract(id);
    if (!node.empty()) node.mapped()(state_);
  });
}

void CentralState::when_ready(std::function<void(BleResult<void>)> then) {
  // The manager ignores commands given before it is powered on.
  if (settled()) {
    then(readiness());
    return;
  }
  const std::uint64_t id = next_wait_++;
  ready_waiters_.emplace(id, std::move(then));
  port_.post_after(options_.ready_timeout, [this, id] {
    auto node = ready_waiters_.extract(id);
    if (!node.empty()) node.mapped()(ble_timeout(options_.ready_timeout));
  });
}

void CentralState::settle_waiters() {
  if (!settled()) return;
  auto settling = std::move(settle_waiters_);
  settle_waiters_.clear();
  for (auto& [id, then] : settling) then(state_);
  auto readying = std::move(ready_waiters_);
  ready_waiters_.clear();
  for (auto& [id, then] : readying) then(readiness());
}

void CentralState::did_update_state(ManagerState state, Authorization authorization) {
  state_ = state;
  authorization_ = authorization;
  if (state != ManagerState::PoweredOn) {
    // Below powered on, scanning has stopped and every connection is gone; below powered off the
    // framework's peripheral objects are invalid too. Whether a disconnection event follows for
    // each link is not said (iOS since 10 sends none), so the links end here, with their calls
    // and streams; an event that does come later finds nothing left to end.
    const BleResult<void> refused = settled() ? readiness() : ble_failure(BleFailureKind::PeripheralNotConnected);
    for (auto& [id, link] : peripherals_) {
      if (link.connect_attempt) finish_connect(link, refused);
      if (link.connected) drop_link(link, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
    }
  }
  settle_waiters();
}

void CentralState::start_scan(std::vector<Uuid128> services, Reply<void> done) {
  when_ready([this, services = std::move(services), done = std::move(done)](BleResult<void> ready) {
    if (ready) {
      // Duplicates allowed: every advertisement is reported, so names and RSSI stay the latest.
      port_.scan_for_peripherals(services, true);
    }
    done(std::move(ready));
  });
}

void CentralState::stop_scan(Reply<void> done) {
  // Scanning already stopped with the power; a command now would be ignored anyway.
  if (state_ == ManagerState::PoweredOn) port_.stop_scan();
  done(BleResult<void>{});
}

void CentralState::did_discover(const PeripheralId& peripheral, std::optional<std::string> name,
                                Advertisement advertisement, int rssi) {
  const auto [entry, added] = peripherals_.try_emplace(peripheral);
  if (added || std::find(discovery_order_.begin(), discovery_order_.end(), peripheral) == discovery_order_.end()) {
    discovery_order_.push_back(peripheral);
  }
  PeripheralProperties& heard = entry->second.heard;
  // A phone's app in the background moves its service UUIDs to the overflow area.
  std::vector<Uuid128> services = advertisement.service_uuids;
  add_unique(services, advertisement.overflow_service_uuids);
  if (!services.empty()) heard.services = std::move(services);
  // The advertised local name is the latest; the peripheral's cached GAP name stands in for an
  // advertisement (or scan response) that carries none.
  if (advertisement.local_name) {
    heard.name = std::move(advertisement.local_name);
  } else if (!heard.name && name) {
    heard.name = std::move(name);
  }
  heard.rssi = clamp_rssi(rssi);
}

std::optional<PeripheralProperties> CentralState::properties(const PeripheralId& peripheral) const {
  const auto found = peripherals_.find(peripheral);
  if (found == peripherals_.end()) return std::nullopt;
  return found->second.heard;
}

}  // namespace quorvin::corebluetooth
