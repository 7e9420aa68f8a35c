#include "diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvin {

void write_diagnostic(std::string_view text) {
  std::string line;
  line.reserve(DIAGNOSTIC_PREFIX.size() + text.size() + 1);
  line.append(DIAGNOSTIC_PREFIX).append(text).push_back('\n');
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody is listening
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvin
