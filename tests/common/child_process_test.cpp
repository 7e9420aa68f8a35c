// Running a program over pipes, as the doctor runs the bridge and the tests run it: what goes in
// and out, how it ended, and that it ends.
#include "common/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace quorvin {
namespace {

using namespace std::chrono_literals;

ChildRun shell(std::string script) {
  ChildRun run;
  run.path = "/bin/sh";
  run.arguments = {"-c", std::move(script)};
  run.limit = 20s;
  return run;
}

TEST(ChildProcess, FeedsTheInputAndKeepsEachOutputApartUnlessAskedToJoinThem) {
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    bool errors_into_output;
    std::string output;
    std::string errors;
  };
  const Case cases[] = {
      {"input to output", "cat", "abc\n", false, "abc\n", ""},
      {"no input is the end of it", "cat; echo done", "", false, "done\n", ""},
      {"errors apart", "echo a; echo b >&2; echo c", "", false, "a\nc\n", "b\n"},
      {"errors in between, in order", "echo a; echo b >&2; echo c", "", true, "a\nb\nc\n", ""},
      // More than a pipe holds, both ways at once.
      {"a large exchange", "cat; cat /dev/null", std::string(1 << 20, 'x'), false, std::string(1 << 20, 'x'), ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ChildRun run = shell(row.script);
    run.input = row.input;
    run.errors_into_output = row.errors_into_output;
    const ChildResult result = run_child(run);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, row.output);
    EXPECT_EQ(result.errors, row.errors);
  }
}

TEST(ChildProcess, ReportsHowItEnded) {
  const ChildResult exited = run_child(shell("exit 3"));
  EXPECT_EQ(exited.exit_status, 3);
  EXPECT_EQ(exited.signal, 0);

  const ChildResult killed = run_child(shell("kill -TERM $$"));
  EXPECT_EQ(killed.exit_status, -1);
  EXPECT_EQ(killed.signal, SIGTERM);

  ChildRun missing;
  missing.path = "/nonexistent/quorvin-program";
  const ChildResult never = run_child(missing);
  EXPECT_FALSE(never.started);
  EXPECT_EQ(never.failure, "No such file or directory");
  EXPECT_EQ(never.exit_status, -1);
}

TEST(ChildProcess, KillsAChildThatOutlivesItsLimit) {
  ChildRun run = shell("echo started; exec sleep 60");
  run.limit = 200ms;
  const ChildResult result = run_child(run);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.output, "started\n");
}

TEST(ChildProcess, GivesTheChildTheEnvironmentAskedFor) {
  ChildRun inherited = shell("echo ${QUORVIN_CHILD_TEST:-unset}");
  ::setenv("QUORVIN_CHILD_TEST", "inherited", 1);
  EXPECT_EQ(run_child(inherited).output, "inherited\n");

  ChildRun given = inherited;
  given.environment = std::vector<std::string>{"OTHER=1"};
  EXPECT_EQ(run_child(given).output, "unset\n");
  given.environment = std::vector<std::string>{"QUORVIN_CHILD_TEST=given"};
  EXPECT_EQ(run_child(given).output, "given\n");
  ::unsetenv("QUORVIN_CHILD_TEST");
}

TEST(ChildProcess, AChildThatStopsReadingOrWritingEarlyStillEnds) {
  // The caller's side of a pipe nobody reads any more: EPIPE, not the end of the caller.
  ::signal(SIGPIPE, SIG_IGN);
  ChildRun stops_reading = shell("head -c 1 >/dev/null; echo read");
  stops_reading.input = std::string(1 << 20, 'x');
  const ChildResult read = run_child(stops_reading);
  EXPECT_FALSE(read.timed_out);
  EXPECT_EQ(read.output, "read\n");

  // The child's side of a pipe nobody reads: SIGPIPE at its default, whatever the caller ignores.
  // More than a pipe holds, so that the child writes once the reader is gone.
  ChildRun unread = shell("echo before >&2; exec head -c 1000000 /dev/zero");
  unread.close_output_first = true;
  const ChildResult result = run_child(unread);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.signal, SIGPIPE);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "before\n");
}

}  // namespace
}  // namespace quorvin
