// qo auth: the refusals that come before any backend is reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

TEST(AuthTest, RefusalsComeBeforeTheBackend) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"auth", "login", "--code", "x"},
       "qo: --code is not implemented yet: this version signs in a person\n"},
      {{"auth", "login", "--code="},
       "qo: --code is not implemented yet: this version signs in a person\n"},
      {{"auth", "logout", "--all", "x"},
       "qo: --all signs out of every account: name no account\n"},
  };
  for (const Case& c : cases) {
    QoResult r = RunQo(c.args, {{"HOME", home.path()}});
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // No daemon was started for them: it would have made its socket.
  EXPECT_FALSE(std::filesystem::exists(home.Join(".local/state/qo/run")));
}

}  // namespace
}  // namespace qo::testing
