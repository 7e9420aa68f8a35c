/* A client that adds as little as possible to what it measures. It starts each host on a pair
 * of pipes, as a browser does, and either sends one request at a time and waits for its answer
 * (ping), or writes every request at once from a second thread while it reads the answers
 * (pipe). Every answer must equal the expected one byte for byte; each host must end its output
 * cleanly and exit 0 once its input is closed. host_bench.py runs it and prints the ratios.
 *
 *   roundtrip_client ping COUNT WARMUP EXPECTED -- HOST [ARG...] [-- HOST [ARG...]]...
 *       Every host is started first and then they take turns, a few round trips each, until
 *       each has made COUNT: so all of them meet the same load from the rest of the machine,
 *       which on a shared machine moves round-trip times by up to 2x within seconds. The first
 *       round trip of each turn is not timed. Prints "HOST_INDEX NANOSECONDS" per timed trip.
 *   roundtrip_client pipe COUNT 0 EXPECTED -- HOST [ARG...]
 *       Prints "0 NANOSECONDS" from the first request written to the last answer read.
 *
 * Last, "cpu HOST_INDEX NANOSECONDS" gives each host's whole CPU time (user and system).
 * Every host is killed on every way out, and dies with this client if the client is killed. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char kRequest[] = "{\"id\":\"t1\",\"type\":\"status\"}";
enum { kDeadlineSeconds = 120, kMaxHosts = 8, kTripsPerTurn = 50, kBufferSize = 1 << 20 };

struct Host {
  pid_t pid;
  int to_host;
  int from_host;
  char* buffer; /* answers are read through it and checked in place */
  size_t begin_at, end_at;
};

static struct Host hosts[kMaxHosts];
static int host_count;

static void kill_hosts(void) {
  for (int k = 0; k < host_count; ++k) {
    if (hosts[k].pid > 0) {
      kill(hosts[k].pid, SIGKILL);
      waitpid(hosts[k].pid, NULL, 0);
      hosts[k].pid = -1;
    }
  }
}

static void fail(const char* what) {
  fprintf(stderr, "roundtrip_client: %s\n", what);
  kill_hosts();
  exit(1);
}

static void on_deadline(int sig) {
  (void)sig;
  static const char text[] = "roundtrip_client: the hosts did not finish in time\n";
  /* Their output ends, so the reads below fail and the way out reaps them. */
  for (int k = 0; k < host_count; ++k) {
    if (hosts[k].pid > 0) kill(hosts[k].pid, SIGKILL);
  }
  (void)!write(2, text, sizeof text - 1);
}

static void start_host(struct Host* host, char** argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
  host->buffer = malloc(kBufferSize);
  if (host->buffer == NULL) fail("out of memory");
  const pid_t parent = getpid();
  host->pid = fork();
  if (host->pid < 0) fail("fork failed");
  if (host->pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(127);
    execv(argv[0], argv);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  host->to_host = in[1];
  host->from_host = out[0];
}

static void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("writing to a host failed");
    data += n;
    size -= (size_t)n;
  }
}

static int fill(struct Host* host) {
  if (host->begin_at > 0) {
    memmove(host->buffer, host->buffer + host->begin_at, host->end_at - host->begin_at);
    host->end_at -= host->begin_at;
    host->begin_at = 0;
  }
  for (;;) {
    const ssize_t n = read(host->from_host, host->buffer + host->end_at, kBufferSize - host->end_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("reading from a host failed");
    host->end_at += (size_t)n;
    return n > 0;
  }
}

static void expect_answer(struct Host* host, const char* expected, uint32_t expected_len) {
  for (;;) {
    if (host->end_at - host->begin_at >= 4) {
      uint32_t len;
      memcpy(&len, host->buffer + host->begin_at, 4);
      if (len != expected_len) fail("an answer has an unexpected length");
      if (host->end_at - host->begin_at >= 4 + (size_t)len) {
        if (memcmp(host->buffer + host->begin_at + 4, expected, len) != 0) {
          fail("an answer differs from the expected one");
        }
        host->begin_at += 4 + len;
        return;
      }
    }
    if (!fill(host)) fail("a host's output ended before an expected answer");
  }
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

struct Requests {
  int fd;
  char* data;
  size_t size;
};

static void* write_requests(void* arg) {
  const struct Requests* r = arg;
  write_all(r->fd, r->data, r->size);
  return NULL;
}

/* Ends the host's input, expects a clean end and exit 0; returns its CPU time in nanoseconds. */
static uint64_t finish_host(struct Host* host) {
  close(host->to_host);
  while (fill(host)) {
  }
  if (host->end_at != host->begin_at) fail("a host wrote bytes after its last answer");
  int status;
  struct rusage usage;
  if (wait4(host->pid, &status, 0, &usage) != host->pid) fail("wait4 failed");
  host->pid = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a host did not exit with status 0");
  const struct timeval* times[] = {&usage.ru_utime, &usage.ru_stime};
  uint64_t cpu = 0;
  for (int k = 0; k < 2; ++k) cpu += (uint64_t)times[k]->tv_sec * 1000000000u + (uint64_t)times[k]->tv_usec * 1000u;
  return cpu;
}

int main(int argc, char** argv) {
  if (argc < 7 || strcmp(argv[5], "--") != 0) {
    fprintf(stderr, "usage: roundtrip_client ping|pipe COUNT WARMUP EXPECTED -- HOST [ARG...] [-- HOST [ARG...]]...\n");
    return 2;
  }
  const int pipelined = strcmp(argv[1], "pipe") == 0;
  if (!pipelined && strcmp(argv[1], "ping") != 0) fail("the mode is ping or pipe");
  const long count = strtol(argv[2], NULL, 10);
  const long warmup = strtol(argv[3], NULL, 10);
  const char* expected = argv[4];
  const uint32_t expected_len = (uint32_t)strlen(expected);
  if (count <= 0 || warmup < 0) fail("COUNT must be positive and WARMUP not negative");

  /* Each "--" ends the argument list before it and starts a host's. */
  char** host_args[kMaxHosts];
  int args_count = 0;
  for (int k = 5; k < argc; ++k) {
    if (strcmp(argv[k], "--") != 0) continue;
    argv[k] = NULL;
    if (k + 1 >= argc || strcmp(argv[k + 1], "--") == 0) fail("a host is missing after --");
    if (args_count == kMaxHosts) fail("too many hosts");
    host_args[args_count++] = &argv[k + 1];
  }
  if (pipelined && args_count != 1) fail("pipe takes one host");

  signal(SIGPIPE, SIG_IGN);
  signal(SIGALRM, on_deadline);
  alarm(kDeadlineSeconds);
  for (int h = 0; h < args_count; ++h) {
    ++host_count; /* first, so that a failed start still kills the hosts already started */
    start_host(&hosts[h], host_args[h]);
  }

  const uint32_t request_len = (uint32_t)(sizeof kRequest - 1);
  char frame[4 + sizeof kRequest];
  memcpy(frame, &request_len, 4);
  memcpy(frame + 4, kRequest, request_len);
  const size_t frame_len = 4 + request_len;

  /* The first round trip proves a host is serving before anything is timed. */
  for (int h = 0; h < host_count; ++h) {
    for (long k = 0; k < warmup + 1; ++k) {
      write_all(hosts[h].to_host, frame, frame_len);
      expect_answer(&hosts[h], expected, expected_len);
    }
  }

  if (pipelined) {
    struct Requests r = {hosts[0].to_host, malloc(frame_len * (size_t)count), frame_len * (size_t)count};
    if (r.data == NULL) fail("out of memory");
    for (long k = 0; k < count; ++k) memcpy(r.data + frame_len * (size_t)k, frame, frame_len);
    pthread_t writer;
    const uint64_t start = now_ns();
    if (pthread_create(&writer, NULL, write_requests, &r) != 0) fail("pthread_create failed");
    for (long k = 0; k < count; ++k) expect_answer(&hosts[0], expected, expected_len);
    const uint64_t elapsed = now_ns() - start;
    pthread_join(writer, NULL);
    free(r.data);
    printf("0 %llu\n", (unsigned long long)elapsed);
  } else {
    uint64_t* samples = malloc(sizeof *samples * (size_t)count * (size_t)host_count);
    if (samples == NULL) fail("out of memory");
    for (long done = 0; done < count; done += kTripsPerTurn) {
      const long turn = count - done < kTripsPerTurn ? count - done : kTripsPerTurn;
      for (int h = 0; h < host_count; ++h) {
        /* Untimed: it pays for the host having been idle while the others took their turns,
         * which no round trip pays while requests keep coming. */
        write_all(hosts[h].to_host, frame, frame_len);
        expect_answer(&hosts[h], expected, expected_len);
        for (long k = done; k < done + turn; ++k) {
          const uint64_t start = now_ns();
          write_all(hosts[h].to_host, frame, frame_len);
          expect_answer(&hosts[h], expected, expected_len);
          samples[(size_t)h * (size_t)count + (size_t)k] = now_ns() - start;
        }
      }
    }
    for (int h = 0; h < host_count; ++h) {
      for (long k = 0; k < count; ++k) {
        printf("%d %llu\n", h, (unsigned long long)samples[(size_t)h * (size_t)count + (size_t)k]);
      }
    }
    free(samples);
  }
  for (int h = 0; h < host_count; ++h) printf("cpu %d %llu\n", h, (unsigned long long)finish_host(&hosts[h]));
  return fflush(stdout) == 0 ? 0 : 1;
}
