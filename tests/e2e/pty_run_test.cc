// The pseudo-terminal runner that the end-to-end tests answer questions
// with: the program sees terminals, runs as the account that runs qo, and
// reads what the test types, question after question.
#include "support/pty_run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

const std::string kAccount = std::to_string(RunsAsOtherUser() ? kOtherUid : getuid());

TEST(PtyRunTest, AsksTwiceAndReadsEachAnswer) {
  PtyRun run({"/bin/sh", "-c",
              "for q in one two; do printf '%s? ' $q; read a; echo \"[$a]\"; done;"
              " for fd in 0 1 2; do [ -t $fd ] && printf 't%s ' $fd; done; id -u; exit 3"},
             {});
  ASSERT_TRUE(run.WaitFor("one? "));
  run.Type("first answer");
  ASSERT_TRUE(run.WaitFor("two? "));
  run.Type("second");
  EXPECT_EQ(run.Wait(), 3);
  EXPECT_EQ(run.Screen(), "one? [first answer]\ntwo? [second]\nt0 t1 t2 " + kAccount + "\n");
  EXPECT_FALSE(run.WaitFor("one? ")) << "a text is found once";
}

TEST(PtyRunTest, StandardOutputToAPipe) {
  PtyRun run({"/bin/sh", "-c",
              "[ -t 1 ] || echo 'out is no terminal'; echo 'to the terminal' >&2; read a;"
              " echo \"$a\""},
             {{"X", "y"}}, {.stdout_to_pipe = true});
  ASSERT_TRUE(run.WaitFor("to the terminal\n"));
  run.Type("typed");
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.PipedOut(), "out is no terminal\ntyped\n");
  EXPECT_EQ(run.Screen(), "to the terminal\n");
}

TEST(PtyRunTest, EndOfInputAndEcho) {
  PtyRun run({"/bin/sh", "-c", "read a; echo \"[$a]\"; read b || echo ended"}, {},
             {.echo = true});
  run.Type("seen");
  ASSERT_TRUE(run.WaitFor("[seen]\n"));
  run.TypeEndOfInput();
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.Screen(), "seen\n[seen]\nended\n");
}

TEST(PtyRunTest, AProgramThatHangsIsKilledAtTheEndOfItsTime) {
  PtyRun run({"/bin/sleep", "600"}, {});
  EXPECT_FALSE(run.WaitFor("never", std::chrono::milliseconds(100)));
  EXPECT_EQ(run.Wait(std::chrono::milliseconds(200)), -1);
}

}  // namespace
}  // namespace qo::testing
