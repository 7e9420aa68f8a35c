#include "main/diagnostics.h"

#include <unistd.h>

#include <string>

#include "main/byte_stream.h"

namespace quorvin {

void write_diagnostic(std::string_view text) {
  std::string line;
  line.reserve(DIAGNOSTIC_PREFIX.size() + text.size() + 1);
  line.append(DIAGNOSTIC_PREFIX).append(text).push_back('\n');
  (void)write_fully(STDERR_FILENO, line);  // nobody may be listening
}

}  // namespace quorvin
