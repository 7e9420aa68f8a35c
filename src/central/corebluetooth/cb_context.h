#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "central/completion.h"
#include "central/corebluetooth/central_state.h"
#include "central/corebluetooth/corebluetooth_port.h"

namespace quorvin::corebluetooth {

class CbPeripheral;

// What the central, its adapter and its peripherals share. Held through shared pointers by all
// of them, never by work posted to the queue, so that it is never released there (its port
// cannot stop its queue from the queue).
class CbContext {
 public:
  CbContext(std::unique_ptr<CoreBluetoothPort> port, CoreBluetoothCentralOptions options);
  // Shuts the central down on the queue before the port lets the manager go.
  ~CbContext();
  CbContext(const CbContext&) = delete;
  CbContext& operator=(const CbContext&) = delete;

  // Runs `work(state, reply)` on the queue and resumes the awaiting coroutine on its own
  // executor with what `work` replies.
  template <class T, class Work>
  asio::awaitable<T> on_queue(Work work) {
    return await_callback<T>([this, work = std::move(work)](Resumer<T> resume) mutable {
      port_->post([this, work, resume] { work(state_, [resume](T result) { resume(std::move(result)); }); });
    });
  }

  // The one handle of each peripheral given out, so that every listing names the same object.
  std::shared_ptr<CbPeripheral> handle_of(const std::shared_ptr<CbContext>& self, const PeripheralId& peripheral);

 private:
  CentralState state_;
  // After the state: the port stops its queue before the state it delivers to goes.
  std::unique_ptr<CoreBluetoothPort> port_;
  std::mutex handles_mutex_;
  std::map<PeripheralId, std::weak_ptr<CbPeripheral>> handles_;
};

}  // namespace quorvin::corebluetooth
