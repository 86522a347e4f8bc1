// Client and server round trips over a Unix socket and a socketpair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/base64.h"
#include "qotest/rpc/v1/echo.pb.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace qo::rpc {
namespace {

using qotest::rpc::v1::EchoRequest;
using qotest::rpc::v1::EchoResponse;
using ::testing::HasSubstr;

constexpr std::string_view kEcho = "/qotest.rpc.v1.EchoService/Echo";
constexpr std::string_view kPeek = "/qotest.rpc.v1.EchoService/Peek";
constexpr std::string_view kCount = "/qotest.rpc.v1.EchoService/Count";
constexpr std::string_view kRaw = "/raw/route";

// What the handlers saw, for the tests to check.
struct Seen {
  std::mutex mu;
  std::string timeout_header;
  std::string account_header;
  std::atomic<bool> stream_started{false};
  std::atomic<bool> stream_ended_by_context{false};
};

std::shared_ptr<Router> EchoRouter(Seen& seen) {
  auto router = std::make_shared<Router>();
  router->Unary<EchoRequest, EchoResponse>(
      std::string(kEcho),
      [&seen](const Context& ctx, const EchoRequest& req) -> Result<EchoResponse> {
        if (const http::Headers* headers = RequestHeaders(ctx)) {
          std::lock_guard lock(seen.mu);
          seen.timeout_header = headers->Get("Connect-Timeout-Ms");
          seen.account_header = headers->Get("QO-Account");
        }
        if (!req.fail_code().empty()) {
          EchoResponse detail;
          detail.set_text("detail of " + req.text());
          return Fail(NewError(*CodeFromName(req.fail_code()), req.text(),
                               {DetailOf(detail)}));
        }
        if (req.count() < 0) {
          // Holds the call until its context ends.
          ctx.Wait();
          return Fail(*ctx.Err());
        }
        EchoResponse resp;
        resp.set_text(req.text());
        resp.set_payload(req.payload());
        return resp;
      });
  router->Unary<EchoRequest, EchoResponse>(
      std::string(kPeek),
      [](const Context&, const EchoRequest& req) -> Result<EchoResponse> {
        EchoResponse resp;
        resp.set_text("peek " + req.text());
        resp.set_payload(req.payload());
        return resp;
      },
      /*no_side_effects=*/true);
  router->ServerStream<EchoRequest, EchoResponse>(
      std::string(kCount),
      [&seen](const Context& ctx, const EchoRequest& req,
              const std::function<Status(const EchoResponse&)>& send) -> Status {
        for (int i = 0; i < req.count(); ++i) {
          EchoResponse resp;
          resp.set_text(req.text());
          resp.set_index(i);
          QO_TRY(send(resp));
        }
        if (!req.fail_code().empty()) {
          EchoResponse detail;
          detail.set_text("why");
          return Fail(NewError(*CodeFromName(req.fail_code()), "stream failed",
                               {DetailOf(detail)}));
        }
        if (req.text() == "hold") {
          seen.stream_started = true;
          ctx.Wait();
          seen.stream_ended_by_context = true;
          return Fail(*ctx.Err());
        }
        return Ok();
      });
  // A plain HTTP route that starts a chunked answer and then gives it up
  // (?cut), or finishes it; oversized bodies get its own refusal.
  router->Http(
      std::string(kRaw),
      [](const Context&, const HttpRequest& request, ResponseWriter& writer) {
        http::Headers headers;
        headers.Set("Content-Type", "application/proto");
        if (!writer.WriteHeader(200, headers)) return;
        if (!writer.Write("first part ")) return;
        if (request.target.ends_with("?cut")) return writer.Abort();
        (void)writer.Write("second part");
      },
      Error::Rpc(Code::kResourceExhausted, "the raw route takes 1 MiB"));
  return router;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qo_rpc_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int ListenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes (or fails); what came, and whether the
// connection ended in a reset rather than a close.
std::pair<std::string, bool> ReadToEnd(int fd) {
  std::string got;
  char buffer[16 << 10];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return {got, n < 0};
  }
}

// The resident set of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::string EchoPost(std::string_view extra_headers, std::string_view body) {
  return "POST /qotest.rpc.v1.EchoService/Echo HTTP/1.1\r\nHost: qo-daemon\r\n"
         "Content-Type: application/proto\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// A server on a Unix socket in a temporary folder, and a client for it.
class ConnectTest : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    socket_ = dir_.path() + "/api.sock";
    int fd = ListenUnix(socket_);
    ASSERT_GE(fd, 0);
    server_ = std::make_unique<Server>(EchoRouter(seen_), std::move(options));
    serving_ = std::thread([this, fd] { serve_result_ = server_->Serve(fd); });
    http::ClientOptions http_options;
    http_options.unix_socket = socket_;
    auto http_client = http::Client::New(http_options);
    ASSERT_TRUE(http_client);
    client_ = std::make_unique<Client>(*http_client, "http://qo-daemon//");
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
      serving_.join();
      EXPECT_TRUE(serve_result_);
    }
  }
  void Restart(ServerOptions options) {
    TearDown();
    std::filesystem::remove(socket_);
    server_.reset();
    StartServer(std::move(options));
  }
  // A server of one connection, which a held stream takes.
  Stream<EchoResponse> HoldTheOnlySlot(ServerOptions options) {
    options.max_connections = 1;
    Restart(options);
    EchoRequest hold;
    hold.set_text("hold");
    auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, hold);
    if (!stream) {
      ADD_FAILURE() << stream.error().Text();
      return Stream<EchoResponse>(nullptr);
    }
    while (!seen_.stream_started) std::this_thread::yield();
    return std::move(*stream);
  }

  TempDir dir_;
  Seen seen_;
  std::string socket_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  Status serve_result_;
  std::unique_ptr<Client> client_;
};

TEST_F(ConnectTest, UnaryRoundTripPostAndGet) {
  EchoRequest req;
  req.set_text("hello");
  req.set_payload(std::string("\0\xff/+=?&", 7));
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->text(), "hello");
  EXPECT_EQ(resp->payload(), req.payload());

  CallOptions get;
  get.get = true;
  http::Headers answer_headers;
  get.response_headers = &answer_headers;
  auto peek = client_->Unary<EchoResponse>(Context(), kPeek, req, get);
  ASSERT_TRUE(peek) << peek.error().Text();
  EXPECT_EQ(peek->text(), "peek hello");
  EXPECT_EQ(peek->payload(), req.payload());
  EXPECT_EQ(answer_headers.Get("Content-Type"), "application/proto");

  // The GET form of a procedure with side effects is refused.
  auto refused = client_->Unary<EchoResponse>(Context(), kEcho, req, get);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Info(refused.error())->http_status, 405);
  EXPECT_FALSE(FromServer(refused.error()));
}

TEST_F(ConnectTest, UnaryErrorCarriesCodeMessageDetailsAndServerFlag) {
  EchoRequest req;
  req.set_text("no such ticket");
  req.set_fail_code("not_found");
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, req);
  ASSERT_FALSE(resp);
  const Error& err = resp.error();
  EXPECT_EQ(CodeOf(err), Code::kNotFound);
  EXPECT_EQ(err.Text(), "not_found: no such ticket");
  EXPECT_EQ(err.RpcMessage(), "no such ticket");
  const ErrorInfo* info = Info(err);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->from_server);
  EXPECT_EQ(info->http_status, 404);
  ASSERT_EQ(info->details.size(), 1u);
  EchoResponse detail;
  ASSERT_TRUE(DetailAs(info->details[0], detail));
  EXPECT_EQ(detail.text(), "detail of no such ticket");
}

TEST_F(ConnectTest, InterceptorsAndTimeoutHeader) {
  ClientOptions options;
  options.interceptors.push_back(
      [](http::Headers& headers) { headers.Set("QO-Account", "ops"); });
  http::ClientOptions http_options;
  http_options.unix_socket = socket_;
  Client client(*http::Client::New(http_options), "http://qo-daemon", options);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::hours(1));
  EchoRequest req;
  auto resp = client.Unary<EchoResponse>(ctx, kEcho, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.account_header, "ops");
  ASSERT_FALSE(seen_.timeout_header.empty());
  int64_t ms = std::stoll(seen_.timeout_header);
  EXPECT_GT(ms, 3'500'000);
  EXPECT_LE(ms, 3'600'000);
}

TEST_F(ConnectTest, ExpiredDeadlineFailsWithoutSending) {
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  ctx.Wait();
  auto resp = client_->Unary<EchoResponse>(ctx, kEcho, EchoRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kDeadlineExceeded);
  EXPECT_FALSE(FromServer(resp.error()));
}

TEST_F(ConnectTest, StreamSeveralMessagesThenCleanEnd) {
  EchoRequest req;
  req.set_text("tick");
  req.set_count(3);
  auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, req);
  ASSERT_TRUE(stream) << stream.error().Text();
  std::vector<int> seen;
  while (stream->Receive()) {
    EXPECT_EQ(stream->Msg().text(), "tick");
    seen.push_back(stream->Msg().index());
  }
  EXPECT_FALSE(stream->Err()) << stream->Err()->Text();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  stream->Close();
  stream->Close();
}

TEST_F(ConnectTest, StreamEndingInErrorWithDetails) {
  EchoRequest req;
  req.set_count(2);
  req.set_fail_code("permission_denied");
  auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, req);
  ASSERT_TRUE(stream);
  int count = 0;
  while (stream->Receive()) ++count;
  EXPECT_EQ(count, 2);
  ASSERT_TRUE(stream->Err());
  EXPECT_EQ(CodeOf(*stream->Err()), Code::kPermissionDenied);
  EXPECT_EQ(stream->Err()->Text(), "permission_denied: stream failed");
  EXPECT_TRUE(FromServer(*stream->Err()));
  const ErrorInfo* info = Info(*stream->Err());
  ASSERT_EQ(info->details.size(), 1u);
  EchoResponse detail;
  ASSERT_TRUE(DetailAs(info->details[0], detail));
  EXPECT_EQ(detail.text(), "why");
}

TEST_F(ConnectTest, StreamRequestThatDoesNotParseEndsInOneEndFrame) {
  // A raw client call with bytes that are not an EchoRequest.
  auto raw = client_->StreamBytes(Context(), kCount, "\xff\xff\xff");
  ASSERT_TRUE(raw);
  EXPECT_FALSE((*raw)->Next());
  ASSERT_TRUE((*raw)->Err());
  EXPECT_EQ(CodeOf(*(*raw)->Err()), Code::kInvalidArgument);
  EXPECT_TRUE(FromServer(*(*raw)->Err()));
}

TEST_F(ConnectTest, CancellingAStreamEndsTheHandlersContext) {
  EchoRequest req;
  req.set_text("hold");
  auto [ctx, cancel] = WithCancel(Context());
  auto stream = client_->ServerStream<EchoResponse>(ctx, kCount, req);
  ASSERT_TRUE(stream);
  while (!seen_.stream_started) std::this_thread::yield();
  std::thread reader([&] { EXPECT_FALSE(stream->Receive()); });
  cancel();
  reader.join();
  ASSERT_TRUE(stream->Err());
  EXPECT_EQ(CodeOf(*stream->Err()), Code::kCanceled);
  EXPECT_FALSE(FromServer(*stream->Err()));
  stream->Close();
  while (!seen_.stream_ended_by_context) std::this_thread::yield();
}

TEST_F(ConnectTest, UnknownPathAnswers404Text) {
  auto http_client = http::Client::New([&] {
    http::ClientOptions o;
    o.unix_socket = socket_;
    return o;
  }());
  for (std::string path : {"/qotest.rpc.v1.EchoService/Echoo", "/nothing"}) {
    http::Request request;
    request.method = "POST";
    request.url = "http://qo-daemon" + path;
    request.headers.Set("Content-Type", "application/proto");
    auto response = (*http_client)->Send(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(*http::ReadBody(*response), "404 page not found\n");
  }
  // Through the Connect client: unimplemented, made up from the status.
  auto resp = client_->Unary<EchoResponse>(Context(), "/qotest.rpc.v1.EchoService/Nope",
                                           EchoRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kUnimplemented);
  EXPECT_FALSE(FromServer(resp.error()));
  // The bare status names the call that got it.
  EXPECT_EQ(resp.error().Text(), "unimplemented: calling Nope: 404 Not Found");
}

TEST_F(ConnectTest, JsonBodiesAndErrorJsonOnTheWire) {
  auto http_client = http::Client::New([&] {
    http::ClientOptions o;
    o.unix_socket = socket_;
    return o;
  }());
  http::Request request;
  request.method = "POST";
  request.url = std::string("http://qo-daemon") + std::string(kEcho);
  request.headers.Set("Content-Type", "application/json");
  request.body = R"({"text":"json","payload":"AAE="})";
  auto response = (*http_client)->Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(*http::ReadBody(*response), R"({"text":"json","payload":"AAE="})");

  request.body = R"({"text":"gone","failCode":"failed_precondition"})";
  response = (*http_client)->Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/json");
  auto wire = ParseErrorJson(*http::ReadBody(*response));
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->code, Code::kFailedPrecondition);
  EXPECT_EQ(wire->message, "gone");
  ASSERT_EQ(wire->details.size(), 1u);
  EXPECT_EQ(wire->details[0].type, "qotest.rpc.v1.EchoResponse");

  request.headers.Set("Content-Type", "text/plain");
  response = (*http_client)->Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 415);

  // A stream in JSON: JSON envelopes both ways, the end frame included.
  auto envelope = [](uint8_t flags, std::string_view payload) {
    std::string out(1, static_cast<char>(flags));
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    return out + std::string(payload);
  };
  request.url = std::string("http://qo-daemon") + std::string(kCount);
  request.headers.Set("Content-Type", "application/connect+json");
  request.body = envelope(0, R"({"text":"js","count":2})");
  response = (*http_client)->Send(request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.Get("Content-Type"), "application/connect+json");
  EXPECT_EQ(*http::ReadBody(*response),
            envelope(0, R"({"text":"js"})") +
                envelope(0, R"({"text":"js","index":1})") + envelope(2, "{}"));
}

TEST_F(ConnectTest, BodyOverTheLimitIsResourceExhausted) {
  EchoRequest req;
  req.set_payload(std::string((1 << 20) + 10, 'x'));
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kResourceExhausted) << resp.error().Text();
  EXPECT_TRUE(FromServer(resp.error()));
  // The server still answers afterwards.
  req.set_payload("small");
  EXPECT_TRUE(client_->Unary<EchoResponse>(Context(), kEcho, req));
}

TEST_F(ConnectTest, ConnectionCapAnswersResourceExhausted) {
  ServerOptions options;
  options.slot_wait = Duration::zero();
  auto stream = HoldTheOnlySlot(options);
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, EchoRequest());
  ASSERT_FALSE(resp);
  EXPECT_EQ(CodeOf(resp.error()), Code::kResourceExhausted) << resp.error().Text();
  stream.Close();
  while (!seen_.stream_ended_by_context) std::this_thread::yield();
  // Once the stream has gone, calls are served again.
  for (;;) {
    auto again = client_->Unary<EchoResponse>(Context(), kEcho, EchoRequest());
    if (again) break;
    ASSERT_EQ(CodeOf(again.error()), Code::kResourceExhausted);
  }
}

// A connection over the cap waits for a slot rather than being refused.
TEST_F(ConnectTest, ConnectionOverTheCapWaitsForAFreeSlot) {
  auto stream = HoldTheOnlySlot(ServerOptions());
  EchoRequest req;
  req.set_text("waited");
  auto waiting = std::async(std::launch::async, [&] {
    return client_->Unary<EchoResponse>(Context(), kEcho, req);
  });
  // It is answered once the stream lets its slot go.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  stream.Close();
  auto resp = waiting.get();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->text(), "waited");
}

// Long waits, connections still sending their header and idle ones hold no
// slot of a unary call: with one call slot, twenty held streams and fifty
// connections dripping a header, a call is still answered; the dripping
// ones are dropped at the header time-out.
TEST_F(ConnectTest, StreamsAndSlowHeadersNeverKeepUnaryCallsOut) {
  ServerOptions options;
  options.max_unary_calls = 1;
  options.header_timeout = std::chrono::milliseconds(300);
  Restart(options);
  std::vector<Stream<EchoResponse>> streams;
  EchoRequest hold;
  hold.set_text("hold");
  for (int i = 0; i < 20; ++i) {
    auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, hold);
    ASSERT_TRUE(stream) << stream.error().Text();
    streams.push_back(std::move(*stream));
  }
  std::vector<int> slow;
  for (int i = 0; i < 50; ++i) {
    int fd = DialUnix(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "POST /qotest", 12, MSG_NOSIGNAL), 12);
    slow.push_back(fd);
  }
  EchoRequest req;
  req.set_text("through");
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->text(), "through");
  for (int fd : slow) {
    auto [got, reset] = ReadToEnd(fd);
    EXPECT_EQ(got, "");
    ::close(fd);
  }
  for (auto& stream : streams) stream.Close();
}

// A unary call over its cap is refused at once with resource_exhausted, while
// a stream still starts.
TEST_F(ConnectTest, UnaryCallOverItsCapIsRefusedAtOnce) {
  ServerOptions options;
  options.max_unary_calls = 1;
  options.call_wait = std::chrono::milliseconds(50);
  Restart(options);
  auto [held_ctx, cancel_held] = WithCancel(Context());
  EchoRequest hold;
  hold.set_count(-1);
  auto held = std::async(std::launch::async, [&] {
    return client_->Unary<EchoResponse>(held_ctx, kEcho, hold);
  });
  Result<EchoResponse> refused = Fail(Errorf("not called"));
  for (int i = 0; i < 200; ++i) {
    refused = client_->Unary<EchoResponse>(Context(), kEcho, EchoRequest());
    if (!refused) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kResourceExhausted)
      << refused.error().Text();
  EXPECT_THAT(refused.error().Text(), HasSubstr("as many calls as it allows"));
  EchoRequest count;
  count.set_text("s");
  count.set_count(2);
  auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, count);
  ASSERT_TRUE(stream) << stream.error().Text();
  int received = 0;
  while (stream->Receive()) ++received;
  EXPECT_EQ(received, 2);
  // The held call ends only when the server cuts it.
  EXPECT_FALSE(server_->Shutdown(std::chrono::milliseconds(1)));
  EXPECT_FALSE(held.get());
  cancel_held();
  serving_.join();
  EXPECT_TRUE(serve_result_);
  server_.reset();
}

// Far more connections at once than the server serves: every one gets an
// HTTP answer, none is closed unanswered or reset.
TEST_F(ConnectTest, ABurstOverTheConnectionCapIsAnsweredWhole) {
  EchoRequest req;
  req.set_text("burst");
  const std::string request = EchoPost(
      "Connection: close\r\nContent-Length: " +
          std::to_string(req.ByteSizeLong()) + "\r\n",
      req.SerializeAsString());
  constexpr int kClients = 500;
  std::vector<std::string> outcome(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      int fd = DialUnix(socket_);
      if (fd < 0) {
        outcome[i] = "no connection";
        return;
      }
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        outcome[i] = "send failed";
      } else {
        auto [answer, reset] = ReadToEnd(fd);
        if (reset) {
          outcome[i] = "reset";
        } else if (answer.starts_with("HTTP/1.1 200 ")) {
          outcome[i] = "200";
        } else if (answer.starts_with("HTTP/1.1 429 ") &&
                   answer.find("Retry-After: ") != std::string::npos) {
          outcome[i] = "429";
        } else {
          outcome[i] = "answer: " + answer.substr(0, 40);
        }
      }
      ::close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  int served = 0;
  for (const std::string& o : outcome) {
    EXPECT_TRUE(o == "200" || o == "429") << o;
    served += o == "200";
  }
  EXPECT_GT(served, kClients / 2);
}

// Framings that hold no body yet grow the request: a chunk line that never
// ends, an endless trailer. What the server holds for the connection stays
// within its caps, the client gets resource_exhausted, and others are
// served meanwhile. A chunk size that overflows is a bad request.
TEST_F(ConnectTest, OversizedFramingsAreBoundedAndAnswered) {
  struct Case {
    std::string name;
    std::string head;  // after the header
    char filler;       // then sent without end
    std::string status_line;
    std::string body_has;
  };
  const std::string chunked = EchoPost("Transfer-Encoding: chunked\r\n", "");
  const std::vector<Case> cases = {
      {"chunk extension", "1;", 'a', "HTTP/1.1 429 ", "resource_exhausted"},
      {"chunk size of zeros", "", '0', "HTTP/1.1 429 ", "resource_exhausted"},
      {"endless trailer", "0\r\nX-Trailer: ", 'a', "HTTP/1.1 429 ",
       "resource_exhausted"},
      {"endless header", "", 'a', "HTTP/1.1 431 ", ""},
      {"overflowing chunk size", "ffffffffffffffffff\r\n", 'a',
       "HTTP/1.1 400 ", "400 Bad Request"},
  };
  constexpr size_t kSent = 96u << 20;
  constexpr size_t kAllowedGrowth = 32u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = DialUnix(socket_);
    ASSERT_GE(fd, 0);
    std::string start =
        c.name == "endless header"
            ? std::string("POST /qotest.rpc.v1.EchoService/Echo HTTP/1.1\r\n"
                          "X-Long: ")
            : chunked + c.head;
    const size_t before = ResidentBytes();
    std::atomic<size_t> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        size_t now = ResidentBytes();
        size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread writer([&] {
      std::string block(64 << 10, c.filler);
      (void)::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      for (size_t sent = 0; sent < kSent; sent += block.size()) {
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::shutdown(fd, SHUT_WR);
    });
    // Another client is served while this one floods.
    EchoRequest req;
    req.set_text("meanwhile");
    auto other = client_->Unary<EchoResponse>(Context(), kEcho, req);
    EXPECT_TRUE(other) << other.error().Text();
    auto [answer, reset] = ReadToEnd(fd);
    writer.join();
    done = true;
    sampler.join();
    ::close(fd);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status_line));
    EXPECT_THAT(answer, HasSubstr(c.body_has));
    EXPECT_LT(peak.load() - before, kAllowedGrowth);
  }
}

TEST_F(ConnectTest, HeaderOverTheLimitAnswers431) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  Restart(options);
  CallOptions call;
  call.headers.Set("X-Big", std::string(4096, 'a'));
  auto resp = client_->Unary<EchoResponse>(Context(), kEcho, EchoRequest(), call);
  ASSERT_FALSE(resp);
  EXPECT_EQ(Info(resp.error())->http_status, 431);
}

TEST_F(ConnectTest, ShutdownCutsAStreamThatOutlivesTheGrace) {
  EchoRequest hold;
  hold.set_text("hold");
  auto stream = client_->ServerStream<EchoResponse>(Context(), kCount, hold);
  ASSERT_TRUE(stream);
  while (!seen_.stream_started) std::this_thread::yield();
  Status shut = server_->Shutdown(std::chrono::milliseconds(1));
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().Text(), "1 connection outlived the shutdown");
  EXPECT_TRUE(seen_.stream_ended_by_context);
  EXPECT_FALSE(stream->Receive());
  EXPECT_TRUE(stream->Err());
  serving_.join();
  EXPECT_TRUE(serve_result_);
  server_.reset();
}

TEST_F(ConnectTest, CurlCliAgainstTheUnixSocket) {
  EchoRequest req;
  req.set_text("from curl");
  std::string req_file = dir_.path() + "/req";
  std::string out_file = dir_.path() + "/out";
  std::ofstream(req_file, std::ios::binary) << req.SerializeAsString();
  std::string command =
      "curl -sS --unix-socket '" + socket_ +
      "' -H 'Content-Type: application/proto' -H 'Connect-Protocol-Version: 1'"
      " --data-binary @'" + req_file + "' -o '" + out_file +
      "' -w '%{http_code}' http://x/qotest.rpc.v1.EchoService/Echo > '" +
      out_file + ".code'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream code(out_file + ".code");
  std::string status((std::istreambuf_iterator<char>(code)), {});
  EXPECT_EQ(status, "200");
  std::ifstream out(out_file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(out)), {});
  EchoResponse resp;
  ASSERT_TRUE(resp.ParseFromString(bytes));
  EXPECT_EQ(resp.text(), "from curl");

  // The GET form, and an unknown path.
  std::string message = Base64Encode(req.SerializeAsString(), Base64Alphabet::kUrl, false);
  command = "curl -sS --unix-socket '" + socket_ + "' -o '" + out_file +
            "' 'http://x/qotest.rpc.v1.EchoService/Peek?connect=v1&encoding=proto&base64=1&message=" +
            message + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream peek_out(out_file, std::ios::binary);
  bytes.assign((std::istreambuf_iterator<char>(peek_out)), {});
  ASSERT_TRUE(resp.ParseFromString(bytes));
  EXPECT_EQ(resp.text(), "peek from curl");

  command = "curl -sS --unix-socket '" + socket_ + "' -o '" + out_file +
            "' --data-binary '' http://x/qotest.rpc.v1.EchoService/Missing";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream missing(out_file, std::ios::binary);
  bytes.assign((std::istreambuf_iterator<char>(missing)), {});
  EXPECT_EQ(bytes, "404 page not found\n");
}

// A route that gives up an answer it has started ends the connection
// without the chunked body's last chunk, so curl fails the transfer rather
// than taking the part it got for the whole answer.
TEST_F(ConnectTest, AnAbortedAnswerIsATransferErrorForCurl) {
  std::string out = dir_.path() + "/out";
  auto curl = [&](const std::string& query) {
    std::string command = "curl -sS --unix-socket '" + socket_ + "' -o '" +
                          out + "' --data-binary x 'http://x" +
                          std::string(kRaw) + query + "' 2>/dev/null";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(curl(""), 0);
  std::ifstream whole(out, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(whole)), {}),
            "first part second part");
  // 18: "transfer closed with outstanding read data remaining".
  EXPECT_EQ(curl("?cut"), 18);
}

TEST_F(ConnectTest, ARouteAnswersOversizedBodiesWithItsOwnRefusal) {
  std::string body = dir_.path() + "/big";
  std::ofstream(body, std::ios::binary) << std::string((1 << 20) + 1, 'x');
  std::string out = dir_.path() + "/out";
  std::string command = "curl -sS --unix-socket '" + socket_ + "' -o '" + out +
                        "' -H 'Content-Type: application/proto' --data-binary @'" +
                        body + "' 'http://x" + std::string(kRaw) + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream answer(out, std::ios::binary);
  auto wire = ParseErrorJson(std::string((std::istreambuf_iterator<char>(answer)), {}));
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->code, Code::kResourceExhausted);
  EXPECT_EQ(wire->message, "the raw route takes 1 MiB");
}

// The in-process road: one end of a socketpair served, the other driven by
// hand.
TEST(SocketPairTest, ServesAConnectedSocket) {
  Seen seen;
  Server server(EchoRouter(seen));
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ASSERT_TRUE(server.ServeConn(fds[0]));
  EchoRequest req;
  req.set_text("pair");
  std::string body = req.SerializeAsString();
  std::string request =
      "POST /qotest.rpc.v1.EchoService/Echo HTTP/1.1\r\nHost: qo-daemon\r\n"
      "Content-Type: application/proto\r\nConnect-Protocol-Version: 1\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // Two requests on one kept-alive connection.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::write(fds[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos ||
           answer.size() < answer.find("\r\n\r\n") + 4 + 6) {
      ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      answer.append(buffer, n);
    }
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: application/proto\r\n"));
    EchoResponse resp;
    ASSERT_TRUE(resp.ParseFromString(answer.substr(answer.find("\r\n\r\n") + 4)));
    EXPECT_EQ(resp.text(), "pair");
  }
  ::close(fds[1]);
  EXPECT_TRUE(server.Shutdown(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qo::rpc
