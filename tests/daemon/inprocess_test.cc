// The in-process road: the engine procedures and the standalone Status,
// Reload and Stop, reached through the client over socketpairs.
#include "daemon/inprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "daemon/locks.h"
#include "daemon/procedures.h"

namespace qo::daemon {
namespace {

using ::testing::HasSubstr;

// Answers ListTickets and WatchTicket and refuses ShowTicket with a code;
// everything else stays unimplemented.
class FakeEngine : public UnimplementedEngine {
 public:
  // Gives two tickets so that a test can check the second, and with it that a repeated field
  // arrives whole and in order.
  Result<v1::ListTicketsResponse> ListTickets(
      const Context&, const v1::ListTicketsRequest&) override {
    v1::ListTicketsResponse response;
    response.add_tickets()->set_id("t1");
    response.add_tickets()->set_id("t2");
    return response;
  }
  // Puts the id of the request into its message, so one failed call shows both that the request
  // came in and that the error's text went out unchanged.
  Result<v1::ShowTicketResponse> ShowTicket(
      const Context&, const v1::ShowTicketRequest& req) override {
    return Fail(Error::Rpc(Code::kNotFound,
                           "no ticket " + req.id() + " in this identity"));
  }
  // Sends an event with the id asked for, then one with an empty result, and ends with an error.
  // That lets a test see that messages sent before a failure still arrive. If a send fails, its
  // error is returned and the rest is left out.
  Status WatchTicket(const Context&, const v1::WatchTicketRequest& req,
                     const Send<v1::WatchTicketResponse>& send) override {
    v1::WatchTicketResponse first;
    first.mutable_event()->mutable_ticket()->set_id(req.id());
    QO_TRY(send(first));
    v1::WatchTicketResponse second;
    // Touching the field is enough to set it, so has_result() holds on the other side although the
    // result is empty.
    second.mutable_event()->mutable_result();
    QO_TRY(send(second));
    return Fail(Error::Rpc(Code::kUnavailable, "the engine stopped"));
  }
};

TEST(InProcessTest, DaemonOperationsAnswerStandalone) {
  UnimplementedEngine engine;
  InProcessRoad road = InProcess(engine);
  const Client& client = road.client;
  // InProcess is given an engine and no paths, so its client has no state folder.
  EXPECT_TRUE(client.state_dir().empty());
  std::vector<Error> errors;
  errors.push_back(client.Status(Context()).error());
  errors.push_back(client.Reload(Context()).error());
  // With no daemon and no state lock to wait for, Stop returns the refusal it was answered, like
  // Status and Reload.
  errors.push_back(client.Stop(Context(), std::chrono::seconds(1)).error());
  for (const Error& error : errors) {
    EXPECT_EQ(CodeOf(error), Code::kUnimplemented);
    EXPECT_EQ(error.Text(),
              "calling the qo daemon: unimplemented: no daemon: this command "
              "runs with --standalone");
    EXPECT_FALSE(Is(error, kErrNotRunning));
  }
  road.close();
}

TEST(InProcessTest, EveryEngineProcedureIsServedUnimplemented) {
  // Each of the 30 paths answers with its kind; a path of the wrong kind or
  // a missing one would answer something else.
  UnimplementedEngine engine;
  InProcessRoad road = InProcess(engine);
  rpc::Client& rpc = road.client.API().rpc();
  int engine_procedures = 0;
  for (const Procedure& procedure : Procedures()) {
    // These three belong to the daemon and not to the engine; they answer with another message,
    // which the test above covers.
    if (procedure.name == "Status" || procedure.name == "Reload" ||
        procedure.name == "Stop") {
      continue;
    }
    ++engine_procedures;
    SCOPED_TRACE(std::string(procedure.name));
    std::optional<Error> error;
    // Requests that name a ticket carry a well-formed id ("abcd").
    std::string body;
    if (procedure.name.ends_with("Ticket") && procedure.name != "ListTickets") {
      // Field 1 as a string of 4 bytes, 6 bytes in all. The literal is split because a hex escape
      // runs on over hex digits and would swallow the "abcd".
      body = std::string("\x0a\x04" "abcd", 6);
    }
    // A submission the engine would take: SignRaw with a vault id.
    if (procedure.name == "Submit") {
      v1::SubmitRequest submit;
      submit.set_procedure("/quellora.vaultuse.v1.VaultUseService/SignRaw");
      // The length is given by hand: field 2 holds a message of 3 bytes, whose field 1 is the
      // one-letter string "v".
      submit.set_request(std::string("\x12\x03\x0a\x01v", 5));
      submit.set_function("quellora.rawsign/sign");
      body = submit.SerializeAsString();
    }
    if (procedure.server_stream) {
      // Opening the stream succeeds even though the engine refuses: the refusal comes at its end,
      // as a Next() that gives nothing and then Err().
      auto stream = rpc.StreamBytes(Context(), procedure.path, body);
      ASSERT_TRUE(stream) << stream.error().Text();
      EXPECT_FALSE((*stream)->Next());
      error = (*stream)->Err();
    } else {
      auto answer = rpc.UnaryBytes(Context(), procedure.path, body);
      if (!answer) error = answer.error();
    }
    // A procedure that answered with success would leave this empty.
    ASSERT_TRUE(error);
    EXPECT_EQ(CodeOf(*error), Code::kUnimplemented);
    EXPECT_THAT(error->Text(), HasSubstr(std::string(kEngineMissing)));
    // The refusal has to come from the served engine; an error made up on the client's side would
    // not count.
    EXPECT_TRUE(rpc::FromServer(*error));
  }
  // Keeps the loop honest: a procedure lost from the table would otherwise just not be checked.
  EXPECT_EQ(engine_procedures, 30);
  road.close();
}

TEST(InProcessTest, EngineAnswersAndErrorsCrossUnchanged) {
  FakeEngine engine;
  InProcessRoad road = InProcess(engine);
  const DaemonAPI& api = road.client.API();

  auto tickets =
      api.Call<v1::ListTicketsResponse>(Context(), "ListTickets",
                                        v1::ListTicketsRequest());
  ASSERT_TRUE(tickets) << tickets.error().Text();
  ASSERT_EQ(tickets->tickets_size(), 2);
  EXPECT_EQ(tickets->tickets(1).id(), "t2");

  v1::ShowTicketRequest show;
  show.set_id("abc");
  auto shown = api.Call<v1::ShowTicketResponse>(Context(), "ShowTicket", show);
  ASSERT_FALSE(shown);
  EXPECT_EQ(CodeOf(shown.error()), Code::kNotFound);
  EXPECT_EQ(shown.error().Text(),
            "calling the qo daemon: not_found: no ticket abc in this identity");

  v1::WatchTicketRequest watch;
  watch.set_id("xyz");
  auto stream =
      api.CallStream<v1::WatchTicketResponse>(Context(), "WatchTicket", watch);
  ASSERT_TRUE(stream) << stream.error().Text();
  ASSERT_TRUE(stream->Receive());
  EXPECT_EQ(stream->Msg().event().ticket().id(), "xyz");
  ASSERT_TRUE(stream->Receive());
  EXPECT_TRUE(stream->Msg().event().has_result());
  // False stands for the end as well as for a failure; Err() tells which of the two it was.
  EXPECT_FALSE(stream->Receive());
  ASSERT_TRUE(stream->Err());
  EXPECT_EQ(CodeOf(*stream->Err()), Code::kUnavailable);
  // A failed Call, as above, already carries this context; for the stream's error the test adds it
  // through WrapCallError.
  EXPECT_THAT(WrapCallError(*stream->Err()).Text(),
              HasSubstr("calling the qo daemon: unavailable: the engine "
                        "stopped"));
  road.close();
}

TEST(InProcessTest, CallsAfterCloseFailAtOnce) {
  FakeEngine engine;
  InProcessRoad road = InProcess(engine);
  road.close();
  // Closing a second time must change nothing.
  road.close();
  auto tickets = road.client.API().Call<v1::ListTicketsResponse>(
      Context(), "ListTickets", v1::ListTicketsRequest());
  ASSERT_FALSE(tickets);
  EXPECT_THAT(tickets.error().Text(),
              HasSubstr("use of closed network connection"));
  // A closed road is a local mistake in the order of calls, not a daemon that is not running.
  EXPECT_FALSE(Is(tickets.error(), kErrNotRunning));
}

TEST(InProcessTest, OpenHoldsTheStateLockUntilClosed) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qo-inproc-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, which is why pattern is a string of its
  // own that can be changed.
  std::string dir = ::mkdtemp(pattern.data());
  scope::Paths paths;
  paths.state_dir = dir;
  FakeEngine engine;

  bool engine_ended = false;
  // The callback runs inside close(), between the end of the server and the release of the lock.
  // An engine can so finish its work on the state before another process may take it.
  auto road = OpenInProcess(Context(), paths, engine, [&] {
    // The server is closed by now; the lock is still held.
    engine_ended = true;
    EXPECT_TRUE(Is(LockFile(dir + "/daemon.lock").error(), kErrLocked));
  });
  ASSERT_TRUE(road) << road.error().Text();
  EXPECT_TRUE(road->client.API().Call<v1::ListTicketsResponse>(
      Context(), "ListTickets", v1::ListTicketsRequest()));

  // The first road still holds daemon.lock, so a second one over the same state folder is refused,
  // even in the same process.
  auto second = OpenInProcess(Context(), paths, engine);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrStateHeld));

  // After this the callback has run, the lock can be taken again, and calls through the old client
  // fail. The second close further down finds nothing left to do.
  road->close();
  EXPECT_TRUE(engine_ended);
  EXPECT_TRUE(LockFile(dir + "/daemon.lock"));
  EXPECT_FALSE(road->client.API().Call<v1::ListTicketsResponse>(
      Context(), "ListTickets", v1::ListTicketsRequest()));
  road->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qo::daemon

namespace qo::daemon {
namespace {

TEST(TicketIdTest, UnpaddedBase64URL) {
  UnimplementedEngine engine;
  // Asks the engine directly, without a road. kUnimplemented means that the id passed the check
  // and the call got as far as the missing engine; kInvalidArgument means that the id was refused.
  auto code = [&](const char* id) {
    v1::ShowTicketRequest show;
    show.set_id(id);
    return CodeOf(engine.ShowTicket(Context(), show).error());
  };
  // Six characters carry 36 bits, of which 4 bytes use 32, so the last 4 bits must be zero. The
  // "w" in "a-_Z0w" is 48, or 110000, and passes; a "9" is 61, or 111101, and does not.
  for (const char* good : {"AA", "abc", "abcd", "a-_Z0w", "AAAAAA", "Af8"}) {
    EXPECT_EQ(code(good), Code::kUnimplemented) << good;
  }
  // Only the canonical form: "a-_Z09" has unused bits set.
  for (const char* bad : {"", "a", "abcde", "ab==", "a+b/", "a b", "ab\n",
                          "a-_Z09"}) {
    // "a" and "abcde" leave one character over, whose 6 bits cannot fill a byte. The others hold
    // padding, signs of the standard base64 alphabet, a space or a line break.
    EXPECT_EQ(code(bad), Code::kInvalidArgument) << bad;
  }
}

TEST(TicketIdTest, TheMissingEngineChecksTicketIdsFirst) {
  UnimplementedEngine engine;
  v1::ShowTicketRequest show;
  // The id was not set, so the request carries the empty string, which is refused like a malformed
  // one.
  auto shown = engine.ShowTicket(Context(), show);
  ASSERT_FALSE(shown);
  EXPECT_EQ(CodeOf(shown.error()), Code::kInvalidArgument);
  EXPECT_EQ(shown.error().RpcMessage(), "\"\" is not a ticket id");
  show.set_id("abcd");
  shown = engine.ShowTicket(Context(), show);
  ASSERT_FALSE(shown);
  EXPECT_EQ(CodeOf(shown.error()), Code::kUnimplemented);
  // Other ids are not ticket ids.
  v1::GetTrustRequestRequest trust;
  // This request is empty too, yet its id is not checked, and the answer is the plain
  // kUnimplemented.
  auto got = engine.GetTrustRequest(Context(), trust);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), Code::kUnimplemented);
}

}  // namespace
}  // namespace qo::daemon

namespace qo::daemon {
namespace {

// Builds the string byte by byte so that zero bytes stay in it; made from a plain C string, it
// would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SubmitTest, TheMissingEngineChecksSubmissionsFirst) {
  UnimplementedEngine engine;
  // Sends one submission straight to the engine and returns its error. A procedure is given by its
  // bare name and put behind the path of VaultUseService, except "/x", which replaces the whole
  // path.
  auto submit = [&](std::string procedure, std::string request,
                    std::string function) {
    v1::SubmitRequest req;
    req.set_procedure("/quellora.vaultuse.v1.VaultUseService/" + procedure);
    if (procedure == "/x") req.set_procedure("/x");
    req.set_request(request);
    req.set_function(function);
    auto sent = engine.Submit(Context(), req, [](const v1::SubmitResponse&) {
      return Ok();
    });
    // An EXPECT, because ASSERT cannot be used in a lambda that returns a value. If a submission
    // did succeed, the empty error returned below would fail the caller's checks as well.
    EXPECT_FALSE(sent);
    return sent ? Error::New("") : sent.error();
  };
  // Refused by name, before the request is looked at: request and function are both empty here,
  // and the message speaks of the procedure alone.
  for (const char* name : {"SubmitBatch", "LeasePasskey", "PollTicket",
                           "CreateClusterIssuance", "UpdateClusterIssuance",
                           "RedeemAccessLink", "ListExecutorOptions"}) {
    Error e = submit(name, "", "");
    EXPECT_EQ(CodeOf(e), Code::kInvalidArgument) << name;
    EXPECT_EQ(e.RpcMessage(),
              fmt::format("the daemon does not submit "
                          "/quellora.vaultuse.v1.VaultUseService/{}",
                          name));
  }
  EXPECT_EQ(submit("/x", "", "").RpcMessage(), "the daemon does not submit /x");
  const std::string preset =
      "the daemon sets the options, and a person's request carries no envelope";
  // Field 1 is present but empty. Its presence is enough for the refusal, whatever it holds.
  EXPECT_EQ(submit("SignRaw", Bytes({0x0A, 0x00}), "quellora.rawsign/sign")
                .RpcMessage(),
            preset);
  // The same refusal one level down: field 2 holds a message in which field 9 is present and
  // empty.
  EXPECT_EQ(submit("SignRaw", Bytes({0x12, 0x02, 0x4A, 0x00}),
                   "quellora.rawsign/sign")
                .RpcMessage(),
            preset);
  // A lone 0xFF is the start of a varint that never ends, so decoding fails. Just the start of the
  // message is compared, since the rest is the decoder's own detail.
  EXPECT_TRUE(submit("SignRaw", Bytes({0xFF}), "quellora.rawsign/sign")
                  .RpcMessage()
                  .starts_with("decoding the request: "));
  // Field 3 inside field 2 is the string "a/b", while the submission names "c/d" as its function.
  // The two must agree, so that what is announced is what the request runs.
  EXPECT_EQ(submit("Release", Bytes({0x12, 0x05, 0x1A, 0x03, 'a', '/', 'b'}),
                   "c/d")
                .RpcMessage(),
            "the request runs \"a/b\", not \"c/d\"");
  // Field 2 with just the inner string "v" gets past each of the checks above, and what is left is
  // the answer of the missing engine.
  Error passed = submit("SignRaw", Bytes({0x12, 0x03, 0x0A, 0x01, 'v'}),
                        "quellora.rawsign/sign");
  EXPECT_EQ(CodeOf(passed), Code::kUnimplemented);
  EXPECT_EQ(passed.RpcMessage(), std::string(kEngineMissing));
}

}  // namespace
}  // namespace qo::daemon
