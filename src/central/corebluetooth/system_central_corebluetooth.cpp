#include "central/corebluetooth/apple_corebluetooth_port.h"
#include "central/corebluetooth/corebluetooth_central.h"
#include "central/system_central.h"

namespace quorvin {

std::unique_ptr<Central> make_system_central() {
  return make_corebluetooth_central(corebluetooth::make_apple_corebluetooth_port());
}

}  // namespace quorvin
