#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "central/central.h"
#include "protocol/backend.h"
#include "realble/ble_runtime.h"
#include "realble/connect.h"
#include "realble/forwarder.h"
#include "realble/scan.h"

namespace quorvin {

struct RealBleSettings {
  std::chrono::nanoseconds scan_window = SCAN_WINDOW;
};

// The backend that drives a real phone through a Bluetooth central. Only the serving thread
// calls it; its Bluetooth work runs on its own runtime, and the serving thread waits for each
// operation before the next request.
//
// Threads:
// - the serving thread: every request, and inside it every Bluetooth operation, which it
//   drives itself through BleRuntime::run_to_completion; the only thread that touches the
//   fields below;
// - the runtime's two workers, for the background tasks the runtime offers;
// - the central's own: on BlueZ, one D-Bus thread that owns the bus connection, reads BlueZ's
//   signals and acquired notification sockets, and hands results back by posting to the
//   awaiting coroutine's executor. It also runs the notification forwarder, which calls the
//   Notifier for each value the central pushes, on the thread that pushes it.
class RealBle final : public Backend {
 public:
  // Starts the runtime and opens the central's first adapter, if it has one. Fails only when
  // the runtime's threads cannot be started.
  static Expected<std::unique_ptr<RealBle>, std::string> create(std::unique_ptr<Central> central,
                                                                RealBleSettings settings = {});
  ~RealBle() override;

  bool has_adapter() const { return adapter_ != nullptr; }

  bool status() override;
  OpResult<std::vector<DeviceEntry>> scan() override;
  OpResult<std::vector<std::string>> connect(std::string_view device_id) override;
  OpResult<void> disconnect() override;
  OpResult<void> subscribe(std::string_view device_id, std::string_view uuid) override;
  OpResult<Bytes> read(std::string_view device_id, std::string_view uuid) override;
  OpResult<void> write(std::string_view device_id, std::string_view uuid, std::span<const std::uint8_t> value,
                       bool with_response) override;
  void set_notifier(Notifier notifier) override;

 private:
  RealBle(std::unique_ptr<BleRuntime> runtime, std::unique_ptr<Central> central, RealBleSettings settings);

  void cancel_forwarder();
  // The connected phone and the characteristic `uuid` names, or why there is none.
  OpResult<std::pair<PeripheralHandle, CharInfo>> connected_char(std::string_view uuid) const;

  // Declared first so it is destroyed last: tasks it drops may still hold the central's objects.
  std::unique_ptr<BleRuntime> runtime_;
  std::unique_ptr<Central> central_;
  RealBleSettings settings_;
  AdapterHandle adapter_;
  std::map<std::string, PeripheralHandle, std::less<>> devices_;
  std::optional<std::pair<std::string, PeripheralHandle>> connected_;
  CharMap chars_;
  Notifier notifier_;
  std::optional<ForwarderHandle> forwarder_;
};

}  // namespace quorvin
