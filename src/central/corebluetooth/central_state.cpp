#include "central/corebluetooth/central_state.h"

#include <algorithm>
#include <limits>

namespace quorvin::corebluetooth {
namespace {

// centralManager(_:didDiscover:advertisementData:rssi:): "a value of 127 is reserved and
// indicates the RSSI was not available".
constexpr int RSSI_UNAVAILABLE = 127;

std::int16_t clamp_rssi(int rssi) {
  return static_cast<std::int16_t>(
      std::clamp(rssi, int{std::numeric_limits<std::int16_t>::min()}, int{std::numeric_limits<std::int16_t>::max()}));
}

void add_unique(std::vector<Uuid128>& into, const std::vector<Uuid128>& from) {
  for (const Uuid128& uuid : from) {
    if (std::find(into.begin(), into.end(), uuid) == into.end()) into.push_back(uuid);
  }
}

// The port's post_after(), as the central's parts take their time limits.
Timer timer_of(CoreBluetoothPort& port) {
  return
      [&port](std::chrono::nanoseconds delay, std::function<void()> task) { port.post_after(delay, std::move(task)); };
}

}  // namespace

CentralState::CentralState(CoreBluetoothPort& port, CoreBluetoothCentralOptions options)
    : port_(port),
      options_(options),
      timer_(timer_of(port)),
      readiness_(timer_, options.state_settle_timeout, options.ready_timeout),
      attempts_({[&port](const PeripheralId& peripheral) { return port.connect(peripheral); },
                 [&port](const PeripheralId& peripheral) { port.cancel_peripheral_connection(peripheral); }, timer_},
                options.connect_timeout) {}

CentralState::~CentralState() {
  for (auto& [id, link] : peripherals_) {
    if (link.channel) link.channel->end();
  }
}

PeripheralRecord* CentralState::find(const PeripheralId& peripheral) {
  const auto found = peripherals_.find(peripheral);
  return found == peripherals_.end() ? nullptr : &found->second;
}

bool CentralState::holds(const PeripheralId& peripheral, const PeripheralRecord& link) const {
  return link.connected || attempts_.pending(peripheral) || !link.disconnect_waiters.empty();
}

void CentralState::did_update_state(ManagerState state, Authorization authorization) {
  readiness_.update(state, authorization);
  if (state != ManagerState::PoweredOn) {
    // Below powered on, scanning has stopped and every connection is gone; below powered off the
    // framework's peripheral objects are invalid too. Whether a disconnection event follows for
    // each link is not said (iOS since 10 sends none), so the links end here, with their calls
    // and streams; an event that does come later finds nothing left to end.
    scanning_ = false;
    attempts_.finish_all(readiness_.interruption());
    for (auto& [id, link] : peripherals_) {
      if (link.connected) drop_link(link, BleFailure{BleFailureKind::PeripheralNotConnected, {}, {}});
    }
  }
  readiness_.answer_waiters();
}

void CentralState::start_scan(std::vector<Uuid128> services, Reply<void> done) {
  readiness_.when_ready([this, services = std::move(services), done = std::move(done)](BleResult<void> ready) {
    if (ready) {
      // Duplicates allowed: every advertisement is reported, so names and RSSI stay the latest.
      port_.scan_for_peripherals(services, true);
      scanning_ = true;
    }
    done(std::move(ready));
  });
}

void CentralState::stop_scan(Reply<void> done) {
  // Scanning already stopped with the power; a command now would be ignored anyway.
  if (readiness_.powered_on()) port_.stop_scan();
  scanning_ = false;
  done(BleResult<void>{});
}

void CentralState::shut_down() {
  if (!readiness_.powered_on()) return;
  if (scanning_) port_.stop_scan();
  scanning_ = false;
  for (const auto& [id, link] : peripherals_) {
    if (link.connected || attempts_.pending(id)) port_.cancel_peripheral_connection(id);
  }
}

void CentralState::did_discover(const PeripheralId& peripheral, std::optional<std::string> name,
                                Advertisement advertisement, int rssi) {
  const auto [entry, added] = peripherals_.try_emplace(peripheral);
  if (added || std::find(discovery_order_.begin(), discovery_order_.end(), peripheral) == discovery_order_.end()) {
    discovery_order_.push_back(peripheral);
  }
  entry->second.last_heard = port_.now();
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
  // No reading is no reason to forget the last one.
  if (rssi != RSSI_UNAVAILABLE) heard.rssi = clamp_rssi(rssi);
}

std::vector<PeripheralId> CentralState::discovered() {
  // A phone that is not bonded to the Mac rotates its private address every few minutes, and
  // the Mac names each address by a new identifier: a peripheral not heard for a while is
  // likely one of those. bluetoothd forgets such a temporary device as well.
  const auto now = port_.now();
  const auto recent = [&](const PeripheralRecord& link) {
    return link.last_heard && now - *link.last_heard <= options_.forget_after;
  };
  std::vector<PeripheralId> listed;
  for (const PeripheralId& id : discovery_order_) {
    const PeripheralRecord* link = find(id);
    if (link != nullptr && (recent(*link) || link->connected || attempts_.pending(id))) listed.push_back(id);
  }
  discovery_order_ = listed;
  for (auto entry = peripherals_.begin(); entry != peripherals_.end();) {
    const auto& [id, link] = *entry;
    if (recent(link) || holds(id, link)) {
      ++entry;
      continue;
    }
    // Nothing here needs its object any more: the framework may clean it up.
    port_.forget_peripheral(id);
    attempts_.forget_cancelled(id);
    entry = peripherals_.erase(entry);
  }
  return listed;
}

std::optional<PeripheralProperties> CentralState::properties(const PeripheralId& peripheral) const {
  const auto found = peripherals_.find(peripheral);
  if (found == peripherals_.end()) return std::nullopt;
  return found->second.heard;
}

}  // namespace quorvin::corebluetooth
