#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "fakeservice/support/fake_service.h"

namespace {

TEST(FakeServiceStarter, StartsServesControlsAndCleansUp) {
  std::string dir;
  {
    qo::testing::FakeService fake;
    dir = fake.dir();
    EXPECT_TRUE(fake.url().starts_with("https://127.0.0.1:")) << fake.url();
    EXPECT_TRUE(fake.plain_url().starts_with("http://127.0.0.1:")) << fake.plain_url();
    struct stat st{};
    ASSERT_EQ(stat(fake.ca_file().c_str(), &st), 0) << fake.ca_file();
    EXPECT_EQ(st.st_mode & 0004, 0004) << "the CA file must be readable by every account";

    fake.Control("POST", "/reset");
    fake.Control("POST", "/fail", {{"path", "/x"}, {"code", "not_found"}});
    EXPECT_TRUE(fake.Calls().empty());
    EXPECT_THROW(fake.Control("POST", "/no-such-control"), std::runtime_error);
    EXPECT_THROW(fake.Control("POST", "/fail", {{"path", "/x"}, {"code", "nope"}}), std::runtime_error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
