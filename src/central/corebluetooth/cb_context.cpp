#include "central/corebluetooth/cb_context.h"

#include "central/corebluetooth/cb_peripheral.h"

namespace quorvin::corebluetooth {

CbContext::CbContext(std::unique_ptr<CoreBluetoothPort> port, CoreBluetoothCentralOptions options)
    : state_(*port, options), port_(std::move(port)) {
  port_->start(state_);
}

std::shared_ptr<CbPeripheral> CbContext::handle_of(const std::shared_ptr<CbContext>& self,
                                                   const PeripheralId& peripheral) {
  std::lock_guard lock(handles_mutex_);
  std::erase_if(handles_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = handles_[peripheral];
  auto handle = slot.lock();
  if (!handle) {
    handle = std::make_shared<CbPeripheral>(self, peripheral);
    slot = handle;
  }
  return handle;
}

}  // namespace quorvin::corebluetooth
