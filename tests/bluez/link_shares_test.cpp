#include "central/bluez/link_shares.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// The shares of links between the bridges of one user, each bridge played by a share of its
// own: flock's locks belong to an open file, so two shares in one process meet as two bridges
// do, and a share destroyed without letting go is a bridge that died.
namespace quorvin::bluez {
namespace {

namespace fs = std::filesystem;

constexpr const char* LINK = "system-hci0-dev_AA_BB_CC_DD_EE_01";

class LinkSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvin-link-shares-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
    folder_ = base_ + "/quorvin-ble-bridge";
  }
  void TearDown() override { fs::remove_all(base_); }

  LinkShares shares() {
    auto opened = LinkShares::open(folder_);
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }
  static LinkShare take(const LinkShares& shares, const char* name = LINK) {
    auto share = shares.take(name);
    if (!share) throw std::runtime_error(share.error());
    return std::move(*share);
  }
  static fs::perms permissions(const std::string& path) { return fs::status(path).permissions(); }
  std::string file(const char* name = LINK) const { return folder_ + "/" + name; }

  std::string base_;
  std::string folder_;
};

TEST_F(LinkSharesTest, TheFolderAndEachFileAreTheUsersAlone) {
  const LinkShares folder = shares();
  EXPECT_EQ(permissions(folder_), fs::perms::owner_all);
  LinkShare share = take(folder);
  EXPECT_EQ(permissions(file()), fs::perms::owner_read | fs::perms::owner_write);
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(LinkSharesTest, LooserModesOfTheUsersOwnAreNarrowed) {
  ASSERT_EQ(::mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  { std::ofstream(file()) << ""; }
  ASSERT_EQ(::chmod(file().c_str(), 0666), 0);
  const LinkShares folder = shares();
  LinkShare share = take(folder);
  EXPECT_EQ(permissions(folder_), fs::perms::owner_all);
  EXPECT_EQ(permissions(file()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LinkSharesTest, SymbolicLinksAreRefusedForTheFolderAndForAFile) {
  const std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder_.c_str()), 0);
  EXPECT_FALSE(LinkShares::open(folder_));

  ASSERT_EQ(::unlink(folder_.c_str()), 0);
  const LinkShares folder = shares();
  ASSERT_EQ(::symlink((elsewhere + "/target").c_str(), file().c_str()), 0);
  EXPECT_FALSE(folder.take(LINK));
  EXPECT_FALSE(fs::exists(elsewhere + "/target")) << "nothing is created through the link";
}

TEST_F(LinkSharesTest, AnotherUsersFolderOrFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  constexpr uid_t NOBODY = 65534;
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder_.c_str(), NOBODY, NOBODY), 0);
  EXPECT_FALSE(LinkShares::open(folder_));

  ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
  const LinkShares folder = shares();
  { std::ofstream(file()) << ""; }
  ASSERT_EQ(::chown(file().c_str(), NOBODY, NOBODY), 0);
  EXPECT_FALSE(folder.take(LINK));
}

TEST_F(LinkSharesTest, OnlyPlainLinkNamesAreTaken) {
  const LinkShares folder = shares();
  for (const char* name : {"", ".hidden", "../outside", "hci0/dev", "dev AA"}) {
    EXPECT_FALSE(folder.take(name)) << '"' << name << '"';
  }
  EXPECT_TRUE(folder.take("bus0123abcd-hci1-dev_AA_BB_CC_DD_EE_02.v2"));
}

TEST_F(LinkSharesTest, ABridgeThatLetsGoBesideAnotherIsNotTheLast) {
  const LinkShares folder = shares();
  LinkShare first = take(folder);
  LinkShare second = take(folder);
  EXPECT_FALSE(first.others_held_it());
  EXPECT_TRUE(second.others_held_it());

  const LinkShare::LetGo first_gone = std::move(first).let_go();
  EXPECT_FALSE(first_gone.last);
  EXPECT_TRUE(fs::exists(file())) << "the other bridge's share stays";
  const LinkShare::LetGo second_gone = std::move(second).let_go();
  EXPECT_TRUE(second_gone.last);
  EXPECT_FALSE(second_gone.brought_up_by_a_bridge) << "nobody brought it up";
  EXPECT_FALSE(fs::exists(file())) << "the last removes the file";
}

TEST_F(LinkSharesTest, TheClaimOfABridgeThatDiedStandsForTheOneThatWatchedTheLink) {
  const LinkShares folder = shares();
  std::optional<LinkShare> bringer = take(folder);
  bringer->bringing_up();
  bringer->brought_up();
  LinkShare watcher = take(folder);
  bringer.reset();  // killed
  EXPECT_TRUE(fs::exists(file())) << "a bridge that dies leaves its file";
  const LinkShare::LetGo gone = std::move(watcher).let_go();
  EXPECT_TRUE(gone.last);
  EXPECT_TRUE(gone.brought_up_by_a_bridge);
}

TEST_F(LinkSharesTest, ABridgeKilledWhileItAskedForTheLinkHasClaimedIt) {
  const LinkShares folder = shares();
  LinkShare watcher = take(folder);
  std::optional<LinkShare> bringer = take(folder);
  bringer->bringing_up();
  bringer.reset();  // killed before bluetoothd answered
  EXPECT_TRUE(std::move(watcher).let_go().brought_up_by_a_bridge);
}

TEST_F(LinkSharesTest, AShareTakenAloneTrustsNoRecordLeftBehind) {
  const LinkShares folder = shares();
  std::optional<LinkShare> bringer = take(folder);
  bringer->bringing_up();
  bringer->brought_up();
  bringer.reset();  // killed with nobody beside it: the link may have come and gone since
  LinkShare next = take(folder);
  EXPECT_FALSE(next.others_held_it());
  const LinkShare::LetGo gone = std::move(next).let_go();
  EXPECT_TRUE(gone.last);
  EXPECT_FALSE(gone.brought_up_by_a_bridge);
}

TEST_F(LinkSharesTest, ALinkSeenGoingDownClearsTheClaim) {
  const LinkShares folder = shares();
  std::optional<LinkShare> bringer = take(folder);
  bringer->bringing_up();
  bringer->brought_up();
  LinkShare watcher = take(folder);
  watcher.link_down();
  bringer.reset();
  EXPECT_FALSE(std::move(watcher).let_go().brought_up_by_a_bridge)
      << "a link up again after it went down is another application's until a bridge asks for it";
}

TEST_F(LinkSharesTest, AConnectThatBringsNothingUpPutsTheRecordBack) {
  struct Case {
    const char* name;
    bool claimed_before;  // another bridge is bringing the link up meanwhile
  };
  for (const Case& c : {Case{"nobody claimed it", false}, Case{"another bridge claimed it", true}}) {
    SCOPED_TRACE(c.name);
    const LinkShares folder = shares();
    std::optional<LinkShare> other = take(folder);
    if (c.claimed_before) other->bringing_up();
    LinkShare share = take(folder);
    share.bringing_up();
    share.not_brought_up();  // "Operation already in progress", or the link was up already
    other.reset();
    EXPECT_EQ(std::move(share).let_go().brought_up_by_a_bridge, c.claimed_before);
  }
}

// /proc/locks lists a lock request that waits with "->" before it.
bool waits_for_lock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LinkSharesTest, AShareTakenWhileTheLastBridgeRemovesTheFileLandsOnAFreshOne) {
  const LinkShares folder = shares();
  // Another bridge in the middle of letting go last: its exclusive lock is held, its file about
  // to go.
  std::optional<LinkShare> leaving = take(folder);
  const int fd = ::open(file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  leaving.reset();
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto taking = std::async(std::launch::async, [&folder] { return take(folder); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waits_for_lock(info.st_ino) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(waits_for_lock(info.st_ino)) << "the take waits for the lock";
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ::close(fd);

  LinkShare taken = taking.get();
  LinkShare beside = take(folder);
  EXPECT_TRUE(beside.others_held_it()) << "both shares are on the file at the link's name";
}

TEST(LinkSharesFolderTest, LiesInTheUsersRuntimeFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> before = saved == nullptr ? std::nullopt : std::optional<std::string>(saved);
  struct Case {
    const char* runtime;  // nullptr: unset
    const char* folder;
  };
  for (const Case& c : {Case{nullptr, ""}, Case{"", ""}, Case{"run/user/1000", ""},
                        Case{"/run/user/1000", "/run/user/1000/quorvin-ble-bridge"},
                        Case{"/run/user/1000/", "/run/user/1000/quorvin-ble-bridge"}}) {
    if (c.runtime == nullptr) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    }
    EXPECT_EQ(link_shares_folder_from_environment(), c.folder) << (c.runtime ? c.runtime : "unset");
  }
  if (before) {
    ::setenv("XDG_RUNTIME_DIR", before->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace quorvin::bluez
