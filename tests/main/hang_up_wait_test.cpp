#include "main/hang_up_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quorvin {
namespace {

using std::chrono::milliseconds;

// A pipe standing for standard input: the test plays the browser on the write end.
struct BrowserPipe {
  int read_end = -1;
  int write_end = -1;
  BrowserPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~BrowserPipe() {
    if (read_end >= 0) ::close(read_end);
    close_write_end();
  }
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  std::string drain() {
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    std::string got;
    char buffer[64];
    ssize_t n;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
};

TEST(HangUpWait, EndsWhenTheBrowserClosesItsSideAndLeavesItsRequestUnread) {
  BrowserPipe pipe;
  const std::string request = "\x05\x00\x00\x00hello";
  ASSERT_EQ(::write(pipe.write_end, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  pipe.close_write_end();
  // The limit is far beyond any run, so only the hang-up can end this wait.
  EXPECT_EQ(wait_for_hang_up(pipe.read_end, milliseconds(600000)), HangUpWait::HungUp);
  EXPECT_EQ(pipe.drain(), request);
}

TEST(HangUpWait, PendingDataDoesNotEndTheWaitButTheLimitDoes) {
  BrowserPipe pipe;
  ASSERT_EQ(::write(pipe.write_end, "x", 1), 1);
  EXPECT_EQ(wait_for_hang_up(pipe.read_end, milliseconds(20)), HangUpWait::TimedOut);
  EXPECT_EQ(pipe.drain(), "x");
}

TEST(HangUpWait, AnInputThatIsNotOpenEndsTheWaitAtOnce) {
  BrowserPipe pipe;
  const int closed = ::dup(pipe.read_end);
  ASSERT_GE(closed, 0);
  ::close(closed);
  EXPECT_EQ(wait_for_hang_up(closed, milliseconds(600000)), HangUpWait::HungUp);
}

TEST(HangUpWait, NoLeftTimeMeansNoWait) {
  BrowserPipe pipe;
  EXPECT_EQ(wait_for_hang_up(pipe.read_end, milliseconds(0)), HangUpWait::TimedOut);
}

}  // namespace
}  // namespace quorvin
