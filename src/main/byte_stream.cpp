#include "main/byte_stream.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

namespace quorvin {

ReadOutcome FdSource::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return ReadOutcome{static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return ReadOutcome{0, errno};
  }
}

FdSink::FdSink(int fd) : fd_(fd) {
#if defined(__linux__)
  // Elsewhere (macOS) a pipe's write end does not know what its reader has left unread.
  struct stat status {};
  emptiable_pipe_ = ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
#endif
}

bool FdSink::takes_at_once(std::size_t bytes) const {
  if (!emptiable_pipe_ || bytes > PIPE_BUF) return false;
  // An empty pipe holds at least PIPE_BUF bytes.
  int unread = 0;
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

int FdSink::write_all(std::string_view first, std::string_view second) {
  // Most frames are small: copying them into one buffer for a plain write costs less than
  // having the kernel walk two pieces (measured on answer-sized frames).
  constexpr std::size_t kJoinLimit = 4096;
  if (first.size() + second.size() <= kJoinLimit) {
    char joined[kJoinLimit];
    std::memcpy(joined, first.data(), first.size());
    std::memcpy(joined + first.size(), second.data(), second.size());
    return write_fully(fd_, std::string_view(joined, first.size() + second.size()));
  }
  iovec parts[2] = {
      {const_cast<char*>(first.data()), first.size()},
      {const_cast<char*>(second.data()), second.size()},
  };
  iovec* next = parts;
  int remaining = 2;
  while (remaining > 0) {
    if (next->iov_len == 0) {
      ++next;
      --remaining;
      continue;
    }
    const ssize_t n = ::writev(fd_, next, remaining);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A partial write: skip what went out and continue with the rest.
    auto written = static_cast<std::size_t>(n);
    while (remaining > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --remaining;
    }
    if (remaining > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return 0;
}

int write_fully(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string os_error_text(int error) {
  return std::error_code(error, std::generic_category()).message() + " (os error " + std::to_string(error) + ")";
}

}  // namespace quorvin
