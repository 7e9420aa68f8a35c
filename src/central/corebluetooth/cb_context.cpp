#include "central/corebluetooth/cb_context.h"

#include <future>

#include "central/corebluetooth/cb_peripheral.h"

namespace quorvin::corebluetooth {

CbContext::CbContext(std::unique_ptr<CoreBluetoothPort> port, CoreBluetoothCentralOptions options)
    : state_(*port, options), port_(std::move(port)) {
  port_->start(state_);
}

CbContext::~CbContext() {
  // Never released on the queue (see above), so waiting for it here cannot wait for itself.
  std::promise<void> done;
  port_->post([this, &done] {
    state_.shut_down();
    done.set_value();
  });
  done.get_future().wait();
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
