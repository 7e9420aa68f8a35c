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
namespace {

// Frames up to this size are copied into one buffer for a plain write (see FdSink::write_all).
constexpr std::size_t kJoinLimit = 4096;

// Both parts back to back in `buffer`, which they must fit.
template <std::size_t N>
std::string_view join(char (&buffer)[N], std::string_view first, std::string_view second) {
  std::memcpy(buffer, first.data(), first.size());
  std::memcpy(buffer + first.size(), second.data(), second.size());
  return {buffer, first.size() + second.size()};
}

}  // namespace

ReadOutcome FdSource::read_some(std::span<std::uint8_t> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return ReadOutcome{static_cast<std::size_t>(n), 0};
    if (errno != EINTR) return ReadOutcome{0, errno};
  }
}

FdSink::FdSink(int fd) : fd_(fd) {
#if defined(__linux__)
  // Elsewhere (macOS) a pipe's write end is not told how much room its reader has left.
  struct stat status {};
  pipe_ = ::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
#endif
}

int FdSink::write_at_once(std::string_view first, std::string_view second) {
#if defined(__linux__)
  const std::size_t size = first.size() + second.size();
  if (!pipe_ || size > PIPE_BUF) return EAGAIN;
#if defined(RWF_NOWAIT)
  // One call that writes only what needs no waiting, without the file's O_NONBLOCK, which the
  // pipe's other holders would see. Linux takes it for pipes since 6.4, not for FIFOs.
  if (nowait_) {
    char joined[PIPE_BUF];
    const std::string_view frame = join(joined, first, second);
    iovec part{joined, size};
    for (;;) {
      const ssize_t n = ::pwritev2(fd_, &part, 1, -1, RWF_NOWAIT);
      if (n >= 0) {
        // A pipe takes PIPE_BUF bytes whole, or none of them. Were it ever to take part, the
        // frame would have to be completed, waiting or not.
        return static_cast<std::size_t>(n) == size ? 0 : write_fully(fd_, frame.substr(static_cast<std::size_t>(n)));
      }
      if (errno == EINTR) continue;
      if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return errno;  // EAGAIN: no room
      nowait_ = false;
      break;
    }
  }
#endif
  // Without it, an emptied pipe is known to take any write of at most PIPE_BUF bytes. One the
  // browser has not emptied may have room too, but only poll would tell, one more call on each
  // such write: the frame goes through the writer thread instead, as a push did before.
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return EAGAIN;
  return write_all(first, second);
#else
  (void)first;
  (void)second;
  return EAGAIN;
#endif
}

int FdSink::write_all(std::string_view first, std::string_view second) {
  // Most frames are small: copying them into one buffer for a plain write costs less than
  // having the kernel walk two pieces (measured on answer-sized frames).
  if (first.size() + second.size() <= kJoinLimit) {
    char joined[kJoinLimit];
    return write_fully(fd_, join(joined, first, second));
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
