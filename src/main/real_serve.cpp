#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "main/byte_stream.h"
#include "main/diagnostics.h"
#include "main/real_mode.h"
#include "main/serve.h"
#include "realble/real_ble.h"

namespace quorvin {

int serve_real_backend(std::unique_ptr<Central> central) {
  auto backend = RealBle::create(std::move(central));
  if (!backend) {
    // Without its runtime the backend cannot answer anything; nothing is served.
    write_diagnostic("fatal: " + backend.error());
    std::abort();
  }
  if (!(*backend)->has_adapter()) write_diagnostic(NO_ADAPTER_BANNER);
  FdSource in(STDIN_FILENO);
  FdSink out(STDOUT_FILENO);
  serve(std::move(*backend), in, out, write_diagnostic);
  return 0;
}

}  // namespace quorvin
