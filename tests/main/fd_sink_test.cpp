#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "main/byte_stream.h"

namespace quorvin {
namespace {

// The two ends of a pipe, or of a FIFO: Linux writes to a pipe without waiting on request
// (since 6.4), not to a FIFO, whose writer is left to ask what the reader has left unread.
// Either way the write end blocks, as a browser's standard output does; the read end does not,
// so that a test can drain it.
struct Channel {
  explicit Channel(bool fifo) {
    if (!fifo) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      EXPECT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
      return;
    }
    path = ::testing::TempDir() + "fd_sink_fifo_" + std::to_string(::getpid());
    (void)::unlink(path.c_str());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fds[0] = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    fds[1] = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fds[0], 0);
    EXPECT_GE(fds[1], 0);
  }
  ~Channel() {
    ::close(fds[0]);
    ::close(fds[1]);
    if (!path.empty()) (void)::unlink(path.c_str());
  }
  // What the reader finds, up to `limit` bytes.
  std::string read_up_to(std::size_t limit) {
    std::string got(limit, '\0');
    const ssize_t n = ::read(fds[0], got.data(), limit);
    got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return got;
  }
  int fds[2] = {-1, -1};
  std::string path;
};

// Runs `act(waited)` and fails the test when it has not returned within a bound; it then drains
// the channel, so that a write that waits for the reader ends instead of hanging the test, and
// sets `waited`, on which `act` stops.
template <class Act>
void without_waiting(Channel& channel, Act&& act) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::atomic<bool> waited{false};
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (done_changed.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    waited = true;
    while (!done) {
      lock.unlock();
      (void)channel.read_up_to(1 << 16);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
  });
  act(waited);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_one();
  watchdog.join();
  EXPECT_FALSE(waited) << "a write at once waited for the reader";
}

// A producer writes a frame itself only when the write cannot wait for the browser: a pipe
// takes at most PIPE_BUF bytes whole or not at all, so frames up to that size go while the
// pipe has room (or, where the system cannot be asked to write without waiting, while the
// reader has emptied it), and larger ones never. Nothing is written when the answer is no.
TEST(FdSink, WritesAtOnceWholeFramesWhileThePipeHasRoomAndNothingElse) {
#if !defined(__linux__)
  GTEST_SKIP() << "only Linux's pipes tell their writer whether they have room";
#endif
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a pipe");
    Channel channel(fifo);
    FdSink sink(channel.fds[1]);
    const std::string frame(100, 'f');
    EXPECT_EQ(sink.write_at_once(std::string(PIPE_BUF - 9, 'b'), std::string(10, 'b')), EAGAIN);
    EXPECT_EQ(channel.read_up_to(PIPE_BUF + 1), "") << "a frame over PIPE_BUF bytes was written";

    std::size_t written = 0;
    without_waiting(channel, [&](const std::atomic<bool>& waited) {
      while (!waited && sink.write_at_once(frame.substr(0, 4), frame.substr(4)) == 0) written += frame.size();
    });
    EXPECT_GT(written, 0u);
    EXPECT_EQ(sink.write_at_once(frame.substr(0, 4), frame.substr(4)), EAGAIN) << "full, and it stays so";
    // Only whole frames went in: the reader finds every byte that was said to be written.
    std::string unread;
    for (std::string got = channel.read_up_to(1 << 16); !got.empty(); got = channel.read_up_to(1 << 16)) {
      unread += got;
    }
    EXPECT_EQ(unread, std::string(written, 'f'));
    EXPECT_EQ(sink.write_at_once("", std::string(PIPE_BUF, 'p')), 0) << "an emptied pipe takes PIPE_BUF bytes";
    EXPECT_EQ(channel.read_up_to(PIPE_BUF + 1), std::string(PIPE_BUF, 'p'));
  }
}

// The promise the producers rely on, against the kernel, with the reader taking what it likes
// when it likes: a write at once either goes out whole or says EAGAIN having written nothing,
// and never waits. Pages part read and part filled leave a pipe whose unread bytes say little
// about its room.
TEST(FdSink, AWriteAtOnceNeverWaitsWhateverTheReaderLeaves) {
#if !defined(__linux__)
  GTEST_SKIP() << "only Linux's pipes tell their writer whether they have room";
#endif
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a pipe");
    Channel channel(fifo);
    FdSink sink(channel.fds[1]);
    std::mt19937 random(37);
    std::string sent;
    std::string received;
    int refused = 0;
    without_waiting(channel, [&](const std::atomic<bool>& waited) {
      for (int step = 0; step < 20000 && !waited; ++step) {
        if (random() % 3 == 0) {
          received += channel.read_up_to(1 + random() % 6000);
          continue;
        }
        const std::string frame(1 + random() % PIPE_BUF, static_cast<char>('a' + step % 26));
        const std::size_t split = random() % (frame.size() + 1);
        const int result =
            sink.write_at_once(std::string_view(frame).substr(0, split), std::string_view(frame).substr(split));
        if (result == 0) {
          sent += frame;
        } else {
          ASSERT_EQ(result, EAGAIN);
          ++refused;
        }
      }
    });
    for (std::string got = channel.read_up_to(1 << 16); !got.empty(); got = channel.read_up_to(1 << 16)) {
      received += got;
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes read are not those said to be written, in order";
    EXPECT_GT(refused, 0) << "the pipe was never full: the test shows nothing";
  }
}

// Where the room left cannot be asked, nothing is written at once.
TEST(FdSink, WritesNothingAtOnceOutsideAPipe) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  EXPECT_EQ(FdSink(sockets[0]).write_at_once("x", "y"), EAGAIN);
  char byte = 0;
  EXPECT_EQ(::recv(sockets[1], &byte, 1, MSG_DONTWAIT), -1);
  ::close(sockets[0]);
  ::close(sockets[1]);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FdSink(::fileno(file)).write_at_once("x", "y"), EAGAIN);
  EXPECT_EQ(std::ftell(file), 0);
  std::fclose(file);

  EXPECT_EQ(FdSink(-1).write_at_once("x", "y"), EAGAIN);
}

}  // namespace
}  // namespace quorvin
