#include <fcntl.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "main/byte_stream.h"

namespace quorvin {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// A producer writes a push itself only when the write cannot wait for the browser: the pipe is
// empty and the frame is one the pipe takes whole.
TEST(FdSink, TakesAFrameAtOnceOnlyWhenThePipeIsEmptyAndTheFrameFitsInOneWrite) {
#if !defined(__linux__)
  GTEST_SKIP() << "only Linux's pipes tell their writer what the reader has left";
#endif
  Pipe pipe;
  FdSink sink(pipe.fds[1]);
  EXPECT_TRUE(sink.takes_at_once(1));
  EXPECT_TRUE(sink.takes_at_once(PIPE_BUF));
  EXPECT_FALSE(sink.takes_at_once(PIPE_BUF + 1));

  ASSERT_EQ(sink.write_all("x", ""), 0);  // the browser has not read it yet
  EXPECT_FALSE(sink.takes_at_once(1));
  char byte = 0;
  ASSERT_EQ(::read(pipe.fds[0], &byte, 1), 1);
  EXPECT_TRUE(sink.takes_at_once(1));
}

// Where what the reader has left cannot be asked, nothing is taken at once.
TEST(FdSink, TakesNothingAtOnceOutsideAPipe) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  EXPECT_FALSE(FdSink(sockets[0]).takes_at_once(1));
  ::close(sockets[0]);
  ::close(sockets[1]);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(FdSink(::fileno(file)).takes_at_once(1));
  std::fclose(file);

  EXPECT_FALSE(FdSink(-1).takes_at_once(1));
}

}  // namespace
}  // namespace quorvin
