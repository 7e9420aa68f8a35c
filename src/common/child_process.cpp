#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quorvin {
namespace {

// A pipe whose ends no other child inherits.
struct Pipe {
  int read_end = -1;
  int write_end = -1;

  bool open() {
    int fds[2];
#ifdef __APPLE__
    // No pipe2 there: the flags follow at once, before this process spawns anything else.
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Null-terminated pointers into `strings`, which must outlive them.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Writes the input as the child takes it and reads both outputs until they close or the
// deadline passes. Closes every end it was given.
void exchange(const ChildRun& run, int input_fd, int output_fd, int errors_fd, ChildResult& result) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + run.limit;
  std::size_t written = 0;
  if (run.input.empty()) close_fd(input_fd);
  if (input_fd >= 0) ::fcntl(input_fd, F_SETFL, O_NONBLOCK);
  while (output_fd >= 0 || errors_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int count = 0;
    const auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(output_fd, POLLIN);
    watch(errors_fd, POLLIN);
    watch(input_fd, POLLOUT);
    if (::poll(fds, count, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_fd) {
        const ssize_t n = ::write(input_fd, run.input.data() + written, run.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // The child may stop reading early; what it did not take is left unwritten.
        if (written == run.input.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(input_fd);
        continue;
      }
      const bool is_output = fds[i].fd == output_fd;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (is_output ? result.output : result.errors).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(is_output ? output_fd : errors_fd);
      }
    }
  }
  close_fd(input_fd);
  close_fd(output_fd);
  close_fd(errors_fd);
}

}  // namespace

ChildResult run_child(const ChildRun& run) {
  ChildResult result;
  Pipe in, out, err;
  if (!in.open() || !out.open() || (!run.errors_into_output && !err.open())) {
    result.failure = std::strerror(errno);
    for (int* fd : {&in.read_end, &in.write_end, &out.read_end, &out.write_end, &err.read_end, &err.write_end}) {
      close_fd(*fd);
    }
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, run.errors_into_output ? out.write_end : err.write_end, STDERR_FILENO);

  std::vector<std::string> argv_storage{run.path};
  argv_storage.insert(argv_storage.end(), run.arguments.begin(), run.arguments.end());
  std::vector<char*> argv = pointers_to(argv_storage);
  std::vector<std::string> env_storage = run.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointers_to(env_storage);

  // The child starts with SIGPIPE at its default, whatever this process ignores.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, run.path.c_str(), &actions, &attributes, argv.data(),
                                    run.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (spawned != 0) {
    result.failure = std::strerror(spawned);
    close_fd(in.write_end);
    close_fd(out.read_end);
    close_fd(err.read_end);
    return result;
  }
  result.started = true;
  if (run.close_output_first) close_fd(out.read_end);

  exchange(run, in.write_end, out.read_end, err.read_end, result);

  if (result.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace quorvin
