#include "central/bluez/notify_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvin::bluez {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A socket pair of the kind AcquireNotify hands over: the test writes as bluetoothd does, the
// NotifySocket reads the other end on the test's own io_context.
class NotifySocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends_), 0); }
  void TearDown() override {
    if (ends_[1] >= 0) ::close(ends_[1]);
  }

  void send(const Bytes& value) { ASSERT_EQ(::send(ends_[1], value.data(), value.size(), 0), ssize_t(value.size())); }
  void close_peer() {
    ::close(ends_[1]);
    ends_[1] = -1;
  }

  // The NotifySocket over the other end, from now on.
  void open(std::uint16_t mtu = 23) {
    socket_ = std::make_unique<NotifySocket>(
        io_, ends_[0], mtu, [this](Bytes value) { values_.push_back(std::move(value)); }, [this] { ++closed_; });
  }

  // Runs the io_context until `done` holds, for a few seconds at most.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    io_.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  asio::io_context io_;
  int ends_[2] = {-1, -1};
  std::unique_ptr<NotifySocket> socket_;
  std::vector<Bytes> values_;
  int closed_ = 0;
};

// More values than one read takes are waiting when the socket is opened, an empty one among
// them: each is delivered once, in order, with no further value arriving to wake the reader.
TEST_F(NotifySocketTest, DeliversAWholeBacklogInOrderEmptyValuesIncluded) {
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 21; ++i) sent.push_back(i == 10 ? Bytes{} : Bytes(1 + i % 5, i));
  for (const Bytes& value : sent) send(value);
  open();
  ASSERT_TRUE(run_until([&] { return values_.size() >= sent.size(); })) << values_.size() << " values";
  EXPECT_EQ(values_, sent);
  EXPECT_EQ(closed_, 0);

  send({0x2a});
  close_peer();
  ASSERT_TRUE(run_until([&] { return closed_ > 0; }));
  EXPECT_EQ(values_.back(), Bytes{0x2a});
  EXPECT_EQ(values_.size(), sent.size() + 1);
  EXPECT_EQ(closed_, 1);
}

// The values bluetoothd wrote before it closed its end come out before the end does, the end
// only once, and the end is no empty value.
TEST_F(NotifySocketTest, DeliversWhatCameBeforeThePeerClosedThenEndsOnce) {
  for (const std::size_t count : {0u, 3u, 8u, 9u}) {
    SCOPED_TRACE(std::to_string(count) + " values before the close");
    TearDown();
    values_.clear();
    closed_ = 0;
    SetUp();
    for (std::size_t i = 0; i < count; ++i) send(Bytes{static_cast<std::uint8_t>(i), 0xff});
    close_peer();
    open();
    ASSERT_TRUE(run_until([&] { return closed_ > 0; }));
    io_.restart();
    io_.poll();
    EXPECT_EQ(values_.size(), count);
    EXPECT_EQ(closed_, 1);
    socket_.reset();
  }
}

}  // namespace
}  // namespace quorvin::bluez
