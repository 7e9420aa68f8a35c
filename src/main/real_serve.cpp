#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "byte_stream.h"
#include "diagnostics.h"
#include "real_ble.h"
#include "real_mode.h"
#include "serve.h"

namespace quorvin {

int serve_real_backend(std::unique_ptr<Central> central) {
  auto backend = RealBle::create(std::move(central));
  if (!backend) {
    // Without its runtime the backend cannot answer anything; nothing is served.
    write_diagnostic("fatal: " + backend.error());
    std::abort();
  }
  if (!(*backend)->has_adapter()) (void)write_fully(STDERR_FILENO, NO_ADAPTER_BANNER);
  FdSource in(STDIN_FILENO);
  FdSink out(STDOUT_FILENO);
  serve(std::move(*backend), in, out, write_diagnostic);
  return 0;
}

}  // namespace quorvin
