// The installer commands of the built qo, run by an ordinary account on
// Linux: each refuses with its one line and writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

TEST(InstallerCommands, RefuseWithTheirLineAndWriteNothing) {
  TempDir home;
  TempDir state;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"msi", "install"}, "qo: qo msi runs on Windows only\n"},
      {{"msi", "uninstall"}, "qo: qo msi runs on Windows only\n"},
      {{"pkg", "install"}, "qo: qo pkg needs root: the installer runs it as root\n"},
      {{"pkg", "uninstall"}, "qo: qo pkg needs root: the installer runs it as root\n"},
      {{"uninstall"},
       "qo: qo uninstall removes the macOS pkg only. Remove qo here the way you "
       "installed it\n"},
      {{"update"},
       std::string("qo: qo cannot tell what installed it. To update, download "
                   "the newest qo from https://get.quellora.com/qo/latest/") +
#if defined(__aarch64__)
           "linux-headless-arm64\n"
#else
           "linux-headless-amd64\n"
#endif
      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    QoResult r = RunQo(c.args, {{"HOME", home.path()}, {"QO_STATE_DIR", state.path()}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(std::filesystem::is_empty(state.path()));
}

}  // namespace
}  // namespace qo::testing
