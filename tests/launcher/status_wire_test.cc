// The launcher's reader of the daemon's status answer, against the
// generated classes: what they write it reads field for field, what it
// writes they read back, and what it cannot vouch for it refuses.
#include "launcher/status_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"

namespace qo::launcher {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;
using commands::DaemonStatusView;
using commands::FrontEndRow;

v1::StatusResponse Full() {
  v1::StatusResponse s;
  s.set_version("1.2.3-dev+abc");
  s.set_pid(123456789012LL);
  s.set_machine(true);
  s.mutable_start_time()->set_seconds(1767000000);
  s.mutable_start_time()->set_nanos(987654321);
  s.set_config_path("/home/é/.config/qo/daemon.toml");
  v1::FrontEnd* agent = s.add_front_ends();
  agent->set_name("ssh_agent");
  agent->set_on(true);
  agent->set_serving(true);
  agent->set_socket_path("/run/user/1000/qo/agent.sock");
  agent->mutable_ssh_agent()->set_upstream("/tmp/ssh-x/agent.1");
  agent->mutable_ssh_agent()->set_upstream_error("connection refused");
  v1::FrontEnd* mcp = s.add_front_ends();
  mcp->set_name("mcp");
  mcp->set_on(true);
  mcp->set_error("port in use");
  s.add_front_ends()->set_name("browser");
  s.add_unknown_config_keys("colour");
  s.add_unknown_config_keys("");
  return s;
}

// What the generated message says, in the view's terms.
void ExpectSame(const DaemonStatusView& view, const v1::StatusResponse& s) {
  EXPECT_EQ(view.version, s.version());
  EXPECT_EQ(view.pid, s.pid());
  EXPECT_EQ(view.machine, s.machine());
  EXPECT_EQ(view.start_seconds, s.start_time().seconds());
  EXPECT_EQ(view.start_nanos, s.start_time().nanos());
  EXPECT_EQ(view.config_path, s.config_path());
  ASSERT_EQ(view.front_ends.size(), static_cast<size_t>(s.front_ends_size()));
  for (int i = 0; i < s.front_ends_size(); ++i) {
    const FrontEndRow& row = view.front_ends[static_cast<size_t>(i)];
    const v1::FrontEnd& fe = s.front_ends(i);
    EXPECT_EQ(row.name, fe.name());
    EXPECT_EQ(row.on, fe.on());
    EXPECT_EQ(row.serving, fe.serving());
    EXPECT_EQ(row.socket, fe.socket_path());
    EXPECT_EQ(row.error, fe.error());
    EXPECT_EQ(row.upstream, fe.ssh_agent().upstream());
    EXPECT_EQ(row.upstream_error, fe.ssh_agent().upstream_error());
  }
  ASSERT_EQ(view.unknown_config_keys.size(),
            static_cast<size_t>(s.unknown_config_keys_size()));
  for (int i = 0; i < s.unknown_config_keys_size(); ++i) {
    EXPECT_EQ(view.unknown_config_keys[static_cast<size_t>(i)],
              s.unknown_config_keys(i));
  }
}

TEST(StatusWire, ReadsAndWritesWhatTheGeneratedClassesDo) {
  v1::StatusResponse negative = Full();
  negative.set_pid(-7);
  negative.mutable_start_time()->set_seconds(-62135596800LL);
  negative.mutable_start_time()->set_nanos(-1);
  v1::StatusResponse empty_agent;
  empty_agent.add_front_ends()->mutable_ssh_agent();
  for (const v1::StatusResponse& s :
       {Full(), v1::StatusResponse(), negative, empty_agent}) {
    std::string bytes = s.SerializeAsString();
    std::optional<DaemonStatusView> view = DecodeStatus(bytes);
    ASSERT_TRUE(view.has_value()) << s.DebugString();
    ExpectSame(*view, s);

    v1::StatusResponse back;
    ASSERT_TRUE(back.ParseFromString(EncodeStatus(*view)));
    ExpectSame(*view, back);
  }
}

TEST(StatusWire, RepeatedFieldsMergeAsTheGeneratedReaderMerges) {
  // Two answers one after the other: scalars and texts take the later
  // value, embedded messages merge, lists grow.
  v1::StatusResponse first = Full();
  v1::StatusResponse second;
  second.set_version("2.0.0");
  second.mutable_start_time()->set_nanos(5);
  second.add_front_ends()->set_name("extra");
  second.add_unknown_config_keys("more");
  std::string bytes = first.SerializeAsString() + second.SerializeAsString();
  v1::StatusResponse merged;
  ASSERT_TRUE(merged.ParseFromString(bytes));
  std::optional<DaemonStatusView> view = DecodeStatus(bytes);
  ASSERT_TRUE(view.has_value());
  ExpectSame(*view, merged);
  EXPECT_EQ(view->start_seconds, 1767000000);
  EXPECT_EQ(view->start_nanos, 5);
}

TEST(StatusWire, RefusesWhatItCannotVouchFor) {
  std::string full = Full().SerializeAsString();
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a field it does not know", std::string("\x40\x01", 2)},
      {"an unknown field after known ones", full + std::string("\x7a\x01x", 3)},
      {"a known number in another wire type", std::string("\x0d\x00\x00\x00\x00", 5)},
      {"a varint field sent as bytes", std::string("\x12\x01\x01", 3)},
      {"field number zero", std::string("\x02\x00", 2)},
      {"a truncated key", std::string("\x80", 1)},
      {"a truncated varint value", std::string("\x10\xff", 2)},
      {"an eleven-byte varint",
       std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"a tenth varint byte past 64 bits",
       std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11)},
      {"a length past the end", std::string("\x0a\x05" "abc", 5)},
      {"a zero length padded to nine bytes",
       std::string("\x32\x80\x80\x80\x80\x80\x80\x80\x80\x00", 10)},
      {"a key padded to six bytes",
       std::string("\x90\x80\x80\x80\x80\x00\x01", 7)},
      {"a huge length", std::string("\x0a\xff\xff\xff\xff\x0f", 6)},
      {"text that is not UTF-8", std::string("\x0a\x02\xc3\x28", 4)},
      {"a surrogate in text", std::string("\x2a\x03\xed\xa0\x80", 5)},
      {"an unknown field in the start time", std::string("\x22\x02\x18\x01", 4)},
      {"an unknown field in a front end", std::string("\x32\x02\x38\x01", 4)},
      {"an unknown field in the agent detail",
       std::string("\x32\x04\x32\x02\x18\x01", 6)},
      {"a front end longer than its message", std::string("\x32\x03\x0a\x05x", 5)},
      {"a group", std::string("\x0b\x0c", 2)},
      {"a cut-off answer", full.substr(0, full.size() - 3)},
      {"an answer past the limit", std::string(kMaxStatusBytes + 1, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeStatus(c.bytes).has_value()) << c.what;
  }
}

}  // namespace
}  // namespace qo::launcher
