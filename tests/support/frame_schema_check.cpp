#include "support/frame_schema_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

extern char** environ;

namespace quorvin::testing_support {
namespace {

constexpr std::size_t kMaxFrameLen = 1024 * 1024;

// The Python validator, fed one frame at a time over a pipe and answering each with a line.
class Validator {
 public:
  Validator() {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    char python[] = "/usr/bin/python3";
    char script[] = QUORVIN_FRAME_SCHEMA_CHECKER;
    char serve[] = "--serve";
    char* argv[] = {python, script, serve, nullptr};
    const int spawned = ::posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(to_child[1]);
      ::close(from_child[0]);
      return;
    }
    to_ = ::fdopen(to_child[1], "w");
    from_ = ::fdopen(from_child[0], "r");
  }

  // At the process's exit: the end of its input ends the validator, which is then reaped.
  ~Validator() {
    if (to_ != nullptr) std::fclose(to_);
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // "ok", what is wrong with the body, or why the validator could not say.
  std::string judge(std::string_view body) {
    if (to_ == nullptr || from_ == nullptr)
      return "the schema validator " QUORVIN_FRAME_SCHEMA_CHECKER " did not start";
    const auto length = static_cast<std::uint32_t>(body.size());
    if (std::fwrite(&length, sizeof length, 1, to_) != 1 ||
        std::fwrite(body.data(), 1, body.size(), to_) != body.size() || std::fflush(to_) != 0) {
      return "the schema validator stopped reading";
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    const ssize_t read = ::getline(&line, &capacity, from_);
    std::string verdict =
        read > 0 ? std::string(line, static_cast<std::size_t>(read) - 1) : "the schema validator ended";
    std::free(line);
    return verdict;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace

std::vector<std::string> schema_problems(const std::vector<std::string_view>& bodies) {
  // A validator that has gone must not take the test process down with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  static Validator validator;
  static std::mutex one_frame_at_a_time;
  std::vector<std::string> problems;
  const std::lock_guard lock(one_frame_at_a_time);
  for (const std::string_view body : bodies) {
    std::string verdict = validator.judge(body);
    if (verdict != "ok") problems.push_back(std::move(verdict));
  }
  return problems;
}

std::vector<std::string_view> frames_written(std::string_view stream) {
  std::vector<std::string_view> bodies;
  while (stream.size() >= sizeof(std::uint32_t)) {
    std::uint32_t length = 0;
    std::memcpy(&length, stream.data(), sizeof length);
    if (length > kMaxFrameLen || stream.size() - sizeof length < length) break;
    bodies.push_back(stream.substr(sizeof length, length));
    stream.remove_prefix(sizeof length + length);
  }
  // Text stops this at once: its first four bytes, all 0x20 or above, read as more than 1 MiB.
  return bodies;
}

}  // namespace quorvin::testing_support
