#include "central/bluez/link_shares.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace quorvin::bluez {
namespace {

constexpr const char* FOLDER_NAME = "quorvin-ble-bridge";
// The record: this byte at the file's start while a bridge brings up or brought up the link.
constexpr char BROUGHT_UP = '1';
// Takes that find the file removed under them by a bridge that let go last, in a row.
constexpr int TAKE_ATTEMPTS = 8;

std::string failure_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (const char c : name) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// flock that goes on through signals.
int lock(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether `info` is a file of this user's that nobody else may read or write, after narrowing a
// looser mode of the user's own to `mode`.
bool owned_with_mode(int fd, const struct stat& info, mode_t mode) {
  if (info.st_uid != ::geteuid()) return false;
  if ((info.st_mode & 07777) == mode) return true;
  return ::fchmod(fd, mode) == 0;
}

}  // namespace

LinkShare::LinkShare(int folder, std::string name, int fd, bool others_held_it)
    : folder_(folder), name_(std::move(name)), fd_(fd), others_held_it_(others_held_it) {}

LinkShare::LinkShare(LinkShare&& other) noexcept
    : folder_(other.folder_),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      others_held_it_(other.others_held_it_),
      record_before_(other.record_before_) {}

LinkShare& LinkShare::operator=(LinkShare&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    folder_ = other.folder_;
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
    others_held_it_ = other.others_held_it_;
    record_before_ = other.record_before_;
  }
  return *this;
}

LinkShare::~LinkShare() {
  if (fd_ >= 0) ::close(fd_);
}

bool LinkShare::record(bool brought_up) {
  return brought_up ? ::pwrite(fd_, &BROUGHT_UP, 1, 0) == 1 : ::ftruncate(fd_, 0) == 0;
}

bool LinkShare::recorded() const {
  char first = 0;
  return ::pread(fd_, &first, 1, 0) == 1 && first == BROUGHT_UP;
}

// A record that cannot be written stays as it was: on a file system that takes no writes, a
// link left up rather than one wrongly ended.

void LinkShare::bringing_up() {
  record_before_ = recorded();
  (void)record(true);
}

void LinkShare::brought_up() {
  // Again: a share that saw the old link go down may have cleared it meanwhile.
  (void)record(true);
}

void LinkShare::not_brought_up() { (void)record(record_before_); }

void LinkShare::link_down() { (void)record(false); }

LinkShare::LetGo LinkShare::let_go() && {
  LetGo outcome;
  if (fd_ < 0) return outcome;
  // Turning the shared lock into an exclusive one gives it up first (flock's conversion is not
  // atomic): when another share stands in the way, this one is gone either way, as it should be.
  if (lock(fd_, LOCK_EX | LOCK_NB) == 0) {
    outcome.last = true;
    outcome.brought_up_by_a_bridge = recorded();
    // Under the exclusive lock nobody else holds this file: a bridge that opened it meanwhile
    // finds it removed once it has its lock, and takes a new one.
    (void)::unlinkat(folder_, name_.c_str(), 0);
  }
  ::close(std::exchange(fd_, -1));
  return outcome;
}

Expected<LinkShares, std::string> LinkShares::open(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return unexpected(std::string("not an absolute folder: ") + folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(failure_text("cannot create " + folder));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return unexpected(failure_text("cannot open " + folder));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || !owned_with_mode(fd, info, 0700)) {
    ::close(fd);
    return unexpected("not a folder of this user's alone: " + folder);
  }
  return LinkShares(fd);
}

LinkShares::LinkShares(LinkShares&& other) noexcept : folder_(std::exchange(other.folder_, -1)) {}

LinkShares& LinkShares::operator=(LinkShares&& other) noexcept {
  if (this != &other) {
    if (folder_ >= 0) ::close(folder_);
    folder_ = std::exchange(other.folder_, -1);
  }
  return *this;
}

LinkShares::~LinkShares() {
  if (folder_ >= 0) ::close(folder_);
}

Expected<LinkShare, std::string> LinkShares::take(std::string_view name) const {
  if (!valid_name(name)) return unexpected("not a link name: " + std::string(name));
  const std::string file(name);
  for (int attempt = 0; attempt < TAKE_ATTEMPTS; ++attempt) {
    const int fd = ::openat(folder_, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return unexpected(failure_text("cannot open " + file));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !owned_with_mode(fd, info, 0600)) {
      ::close(fd);
      return unexpected("not a file of this user's alone: " + file);
    }
    // Alone when the exclusive lock is free; else shared beside the others, which waits at most
    // for another bridge's few calls under its exclusive lock.
    const bool alone = lock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!alone && (errno != EWOULDBLOCK || lock(fd, LOCK_SH) != 0)) {
      ::close(fd);
      return unexpected(failure_text("cannot lock " + file));
    }
    // The bridge that let go last removed the file between this open and this lock.
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    if (alone) {
      // Nobody watched the link since the record was written: it cannot be trusted.
      if (::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return unexpected(failure_text("cannot clear " + file));
      }
      if (lock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return unexpected(failure_text("cannot lock " + file));
      }
    }
    return LinkShare(folder_, file, fd, !alone);
  }
  return unexpected("removed under every attempt: " + file);
}

std::string link_shares_folder_from_environment() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string folder(runtime);
  if (folder.back() != '/') folder += '/';
  return folder + FOLDER_NAME;
}

}  // namespace quorvin::bluez
