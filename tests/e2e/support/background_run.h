// Runs a program without waiting for it: the test signals it while it runs,
// follows its standard error as it comes, and takes its exit code later.
//
//   auto run = BackgroundRun::Develop({"run", "--env", "P=" + ref, "--", probe}, env);
//   ASSERT_TRUE(run->WaitForErr("waits for approval."));
//   run->Signal(SIGINT);
//   EXPECT_EQ(run->Wait(), 75);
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

#include "qo_run.h"

namespace qo::testing {

class BackgroundRun {
 public:
  // Runs argv (argv[0] a path) with exactly the environment entries given,
  // in their order and duplicates kept, standard input from /dev/null.
  BackgroundRun(const std::vector<std::string>& argv, std::vector<std::string> env);
  // qo-develop as the account that runs qo, in ProgramEnvironment(env).
  static std::unique_ptr<BackgroundRun> Develop(
      const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  // Kills the program when it still runs.
  ~BackgroundRun();
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo) const;
  // Waits until standard error, from the end of the last text found, holds
  // `text`; false when the time ran out or the program closed it first.
  bool WaitForErr(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the end: the exit code (128 + the signal when one ended it),
  // -1 (after a kill) when the time ran out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // What it wrote so far (all of it once Wait returned).
  std::string Out() const;
  std::string Err() const;
  // Wait, with what it wrote.
  QoResult Result(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  void ReadLoop(int fd, std::string& into, bool& closed);

  pid_t pid_ = -1;
  int code_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool out_closed_ = false, err_closed_ = false;
  size_t mark_ = 0;
  std::thread out_reader_, err_reader_;
};

// Runs argv to its end with exactly these environment entries (duplicates
// kept): a raw variant of RunArgv.
QoResult RunRawEnvironment(const std::vector<std::string>& argv,
                           std::vector<std::string> env);

}  // namespace qo::testing
