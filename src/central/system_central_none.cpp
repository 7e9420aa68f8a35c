#include "central/no_central.h"
#include "central/system_central.h"

namespace quorvin {

std::unique_ptr<Central> make_system_central() { return std::make_unique<NoCentral>(); }

}  // namespace quorvin
