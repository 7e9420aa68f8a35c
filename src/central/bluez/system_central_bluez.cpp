#include "central/bluez/bluez_central.h"
#include "central/bluez/link_shares.h"
#include "central/system_central.h"

namespace quorvin {

std::unique_ptr<Central> make_system_central() {
  BluezCentralOptions options;
  // The bridges of this user (one per browser or profile) share their links through it.
  options.link_shares_folder = bluez::link_shares_folder_from_environment();
  options.pairing_agent = true;
  return make_bluez_central(options);
}

}  // namespace quorvin
