// Runs the built qo binary under a pseudo-terminal, as a person at a
// terminal would: the test reads the questions as they appear and types
// the answers.
//
//   PtyRun run = PtyRun::Develop({"trust", "verify", id}, env);
//   ASSERT_TRUE(run.WaitFor("Type yes or no:"));
//   run.Type("yes");
//   EXPECT_EQ(run.Wait(), 0);
//   run.Screen();  // everything the terminal showed
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qo::testing {

struct PtyOptions {
  // Standard output goes to a pipe (read with PipedOut), standard input and
  // standard error stay on the terminal.
  bool stdout_to_pipe = false;
  // The terminal echoes what is typed (off: the screen holds only what the
  // program wrote).
  bool echo = false;
};

class PtyRun {
 public:
  // Runs argv (argv[0] a path) with exactly the environment given (PATH is
  // added) as the account that runs qo (AsQoUser), standard input, output
  // and error on a new pseudo-terminal of 80 by 24 that is its controlling
  // terminal.
  PtyRun(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
         PtyOptions options = {});
  // The test twin qo-develop with these arguments.
  static std::unique_ptr<PtyRun> Develop(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env,
                                         PtyOptions options = {});
  // Kills the program when it still runs.
  ~PtyRun();
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // Waits until the screen, from the end of the last text found, holds
  // `text`; true when it came, false when the time ran out or the program
  // ended without it. The next wait looks only after it, so a question
  // asked twice is waited for twice.
  bool WaitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::seconds(90));
  // Types the line and a line feed (Enter).
  void Type(std::string_view line);
  // Types Ctrl-D at the start of a line: the program reads the end of its
  // input.
  void TypeEndOfInput();
  // Types Ctrl-C alone, no line feed: the terminal sends the foreground
  // process group its interrupt.
  void TypeInterrupt();
  // The program's process id.
  pid_t pid() const;

  // What the terminal showed so far, its "\r\n" as "\n".
  std::string Screen() const;
  // What went to the pipe of standard output (with stdout_to_pipe).
  std::string PipedOut() const;

  // Waits for the program to end and gives its exit code (128 + the signal
  // when a signal ended it); past the time it is killed and -1 is given.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  void ReadLoop(int fd, std::string& into);
  void Finish();

  pid_t pid_ = -1;
  int master_ = -1;
  int pipe_ = -1;
  int code_ = -1;
  bool ended_ = false;
  bool stop_ = false;
  size_t mark_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string screen_;
  std::string piped_;
  std::thread screen_reader_;
  std::thread pipe_reader_;
};

}  // namespace qo::testing
