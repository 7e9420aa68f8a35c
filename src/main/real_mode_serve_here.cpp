#include "central/system_central.h"
#include "main/real_mode.h"

namespace quorvin {

int run_real_mode(char** /*argv*/) { return serve_real_backend(make_system_central()); }

}  // namespace quorvin
