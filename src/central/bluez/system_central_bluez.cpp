#include "central/bluez/bluez_central.h"
#include "central/system_central.h"

namespace quorvin {

std::unique_ptr<Central> make_system_central() {
  BluezCentralOptions options;
  options.pairing_agent = true;
  return make_bluez_central(options);
}

}  // namespace quorvin
