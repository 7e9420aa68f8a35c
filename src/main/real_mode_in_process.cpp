#include "real_mode.h"
#include "system_central.h"

namespace quorvin {

int run_real_mode(char** /*argv*/) { return serve_real_backend(make_system_central()); }

}  // namespace quorvin
