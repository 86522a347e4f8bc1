// The sign-in calls and flows against the local fake of the service, with
// curl acting as the person's browser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "fakeservice/support/fake_service.h"
#include "frame/transport.h"
#include "signin/flows/browser.h"
#include "signin/flows/call.h"
#include "signin/flows/callback.h"
#include "signin/flows/grant.h"
#include "signin/support/test_prover.h"

namespace qo::signin {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeService;
using testing::TestProver;

std::string Sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string JwtOf(const nlohmann::json& payload) {
  return "e30." + Base64Encode(payload.dump(), Base64Alphabet::kUrl, false) + ".c2ln";
}

// The fake, started once for the whole program; reset before each test.
FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// What curl saw when it followed a URL as a browser.
struct Visit {
  int status = 0;
  std::string headers;
  std::string body;
};

class Curl {
 public:
  // Each Curl keeps what curl saw in a folder of its own: test processes run
  // side by side, and names made of an address and a count would meet.
  explicit Curl(std::string ca) : ca_(std::move(ca)) {
    std::string pattern = ::testing::TempDir() + "/curl-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    }
    dir_ = pattern;
  }
  ~Curl() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Follows the URL with at most one redirect, as a browser would.
  Visit Follow(const std::string& url, const std::string& extra = "",
               bool follow = true) {
    std::string tag = std::to_string(count_++);
    std::string head = dir_ + "/h" + tag, body = dir_ + "/b" + tag;
    std::string code = Sh("curl -sS --cacert '" + ca_ + "' " +
                          (follow ? "-L --max-redirs 1 " : "") + extra + " -D '" + head + "' -o '" + body +
                          "' -w '%{http_code}' '" + url + "' 2>/dev/null");
    Visit v;
    v.status = std::atoi(code.c_str());
    v.headers = Slurp(head);
    v.body = Slurp(body);
    return v;
  }

 private:
  std::string ca_;
  std::string dir_;
  int count_ = 0;
};

class FlowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Control("POST", "/reset");
    http_ = transport::NewHTTPClient(Fake().ca_file(), std::nullopt).value();
    prover_ = std::make_shared<TestProver>();
  }
  void TearDown() override {
    EXPECT_EQ(Fake().Control("GET", "/violations"), nlohmann::json::array())
        << "the fake saw a violation";
  }

  Browser MakeBrowser() {
    Browser b;
    b.server_url = Fake().url();
    b.http = http_;
    b.signer = prover_;
    b.device = {"box", "linux/amd64"};
    return b;
  }
  Grant MakeGrant() {
    Grant g;
    g.server_url = Fake().url();
    g.http = http_;
    g.signer = prover_;
    g.device = {"box", "linux/amd64"};
    return g;
  }
  // A session of the fake's user bound to the prover's key.
  nlohmann::json Session() {
    return Fake().Control("POST", "/auth/session", {{"jkt", prover_->jkt()}});
  }
  // Runs the browser sign-in; `visit` plays the browser with the authorize
  // URL and the port of the listener.
  Result<Tokens> RunBrowser(
      const Browser& b,
      std::function<void(const std::string& url, int port)> visit,
      Duration limit = std::chrono::seconds(30)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    std::thread browser;
    Result<Tokens> got = b.Run(ctx, [&](const std::string& url, Time deadline) {
      deadline_ = deadline;
      shown_ = url;
      browser = std::thread([&, url] { visit(url, port_of_last_par()); });
    });
    if (browser.joinable()) browser.join();
    cancel();
    return got;
  }
  // The port of the redirect URI of the latest pushed request.
  int port_of_last_par() {
    nlohmann::json calls = Fake().Calls("/authn/cli/par");
    std::string redirect = calls.back()["form"]["redirect_uri"];
    return std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
  }

  std::shared_ptr<http::RequestSender> http_;
  std::shared_ptr<TestProver> prover_;
  Curl curl_{Fake().ca_file()};
  Time deadline_;
  std::string shown_;
};

// --- posting a form ---

TEST_F(FlowsTest, PostJoinsTheServerURLAndSendsASortedFormWithAProof) {
  for (std::string suffix : {"", "/", "//"}) {
    Call call{Fake().url() + suffix, http_, prover_};
    Call::Answer answer = call.Post(Context::Background(), "/authn/refresh/revoke",
                                    {{"refresh_token", {"qorefresh_x y&z"}}}, nullptr);
    ASSERT_FALSE(answer.error) << answer.error->Text();
    EXPECT_EQ(answer.status, 200);
  }
  nlohmann::json calls = Fake().Calls("/authn/refresh/revoke");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["path"], "/authn/refresh/revoke");
    EXPECT_EQ(c["form"], nlohmann::json({{"refresh_token", "qorefresh_x y&z"}}));
    EXPECT_EQ(c["verdict"], "ok");
    EXPECT_EQ(c["headers"]["content-type"][0], "application/x-www-form-urlencoded");
    EXPECT_THAT(c["headers"]["user-agent"][0].get<std::string>(), StartsWith("qo/"));
    EXPECT_THAT(c["headers"]["user-agent"][0].get<std::string>(), HasSubstr(" (linux; amd64)"));
  }
}

TEST_F(FlowsTest, PostReportsAnswersWithoutJudgingTheStatus) {
  Call call{Fake().url(), http_, prover_};
  TokenResponse answer;
  JsonFields fields;
  answer.Bind(fields);

  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"status", 500}, {"body", "oops"}});
  Call::Answer got = call.Post(Context::Background(), "/authn/exchange", {}, &fields);
  EXPECT_EQ(got.status, 500);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "/authn/exchange answered HTTP 500 with no JSON body");

  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"status", 500}, {"body", ""}});
  got = call.Post(Context::Background(), "/authn/exchange", {}, &fields);
  EXPECT_EQ(got.status, 500);
  EXPECT_FALSE(got.error);

  // A cancelled context ends the call as a call error.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  got = call.Post(ended, "/authn/exchange", {}, &fields);
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error->Text(), StartsWith("calling /authn/exchange: "));

  // A signer that fails stops the call before anything is sent.
  size_t before = Fake().Calls("/authn/exchange").size();
  prover_->set_fail(true);
  got = call.Post(Context::Background(), "/authn/exchange", {}, &fields);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(),
            "signing the DPoP proof for /authn/exchange: the test key is switched off");
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), before);
}

// Counts the bytes that the caller reads from each answer.
class CountingSender : public http::RequestSender {
 public:
  explicit CountingSender(std::shared_ptr<http::RequestSender> base) : base_(std::move(base)) {}
  Result<http::Response> Send(const http::Request& request) override {
    last_ = request;
    QO_ASSIGN_OR_RETURN(http::Response response, base_->Send(request));
    response.body = std::make_unique<Counting>(std::move(response.body), read_);
    return response;
  }
  size_t read() const { return *read_; }
  const http::Request& last() const { return last_; }

 private:
  class Counting : public Reader {
   public:
    Counting(std::unique_ptr<Reader> inner, std::shared_ptr<size_t> n)
        : inner_(std::move(inner)), n_(std::move(n)) {}
    Result<size_t> Read(std::span<char> buffer) override {
      QO_ASSIGN_OR_RETURN(size_t got, inner_->Read(buffer));
      *n_ += got;
      return got;
    }

   private:
    std::unique_ptr<Reader> inner_;
    std::shared_ptr<size_t> n_;
  };
  std::shared_ptr<http::RequestSender> base_;
  std::shared_ptr<size_t> read_ = std::make_shared<size_t>(0);
  http::Request last_;
};

TEST_F(FlowsTest, PostReadsAtMostOneMebibyteAndSendsNoProofWithoutASigner) {
  auto counting = std::make_shared<CountingSender>(http_);
  Call call{Fake().url(), counting, nullptr};
  TokenResponse answer;
  JsonFields fields;
  answer.Bind(fields);
  std::string big = "{\"error\":\"" + std::string(2 << 20, 'a') + "\"}";
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"status", 200},
                                   {"body", big}, {"content_type", "application/json"}});
  Call::Answer got = call.Post(Context::Background(), "/authn/exchange", {}, &fields);
  EXPECT_EQ(counting->read(), kMaxAnswerBytes);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "/authn/exchange answered HTTP 200 with no JSON body");
  EXPECT_FALSE(counting->last().headers.Has("DPoP"));
  EXPECT_TRUE(Fake().Calls("/authn/exchange")[0]["headers"]["dpop"].is_null());
}

// --- token answers and claims ---

TEST(TokensTest, AnswersAndClaimsAreReadAsTheServiceWritesThem) {
  const std::string session = "qosess_" + JwtOf({{"sub", "usr_1"}, {"email", "a@b"},
                                                 {"user_qor", "qor:u"}, {"exp", 2000000000}});
  const std::string refresh = "qorefresh_" + JwtOf({{"exp", 2100000000}});
  TokenResponse good{session, refresh, 5, "", "", ""};
  Result<Tokens> tokens = good.ToTokens();
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_EQ(tokens->session, session);
  EXPECT_EQ(tokens->session_expires, Time(std::chrono::seconds(2000000000)));
  EXPECT_EQ(tokens->refresh_expires, Time(std::chrono::seconds(2100000000)));
  Result<Claims> claims = ParseClaims(session);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->subject, "usr_1");
  EXPECT_EQ(claims->email, "a@b");
  EXPECT_EQ(claims->user_qor, "qor:u");

  struct Case {
    std::string access, refresh, want;
  };
  const std::string padded = "qosess_e30." +
                             Base64Encode(R"({"sub":"u","exp":1})", Base64Alphabet::kUrl, true) +
                             ".c2ln";
  const Case cases[] = {
      {"qosess" + session.substr(7), refresh,
       "the server answered the sign-in with no session or refresh token"},
      {session, "qorefresX" + refresh.substr(10),
       "the server answered the sign-in with no session or refresh token"},
      {"qosess_" + JwtOf({{"sub", "u"}, {"exp", 0}}), refresh,
       "the session token has no sub or exp claim"},
      {"qosess_" + JwtOf({{"exp", 5}}), refresh, "the session token has no sub or exp claim"},
      {"qosess_a.b", refresh, "decoding the session token: not a JWT"},
      {"qosess_a.b.c.d", refresh, "decoding the session token: not a JWT"},
      {padded, refresh, "decoding the session token: decoding the payload: "},
      {"qosess_" + JwtOf({{"sub", 5}, {"exp", 5}}), refresh,
       "decoding the session token: decoding the payload: "},
      {session, "qorefresh_" + JwtOf({{"sub", "u"}}), "reading the refresh token: no exp claim"},
      // Seconds that the time type cannot hold are refused, not wrapped.
      {"qosess_" + JwtOf({{"sub", "u"}, {"exp", 1000000000000000LL}}), refresh,
       "decoding the session token: the exp claim 1000000000000000 is out of range"},
      {session, "qorefresh_" + JwtOf({{"exp", 1000000000000LL * 1000000}}),
       "reading the refresh token: the exp claim 1000000000000000000 is out of range"},
  };
  for (const Case& c : cases) {
    TokenResponse answer{c.access, c.refresh, 0, "", "", ""};
    Result<Tokens> got = answer.ToTokens();
    ASSERT_FALSE(got) << c.access << " " << c.refresh;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want)) << c.access << " " << c.refresh;
  }
  EXPECT_EQ(ParseClaims("bearer").error().Text(), "not a session token");
}

TEST(TokensTest, RefusalTextsUseTheAnswersOwnWords) {
  struct Case {
    TokenResponse answer;
    std::string want;
  };
  const Case cases[] = {
      {{"", "", 0, "invalid_grant", "m", "d"}, "invalid_grant: d"},
      {{"", "", 0, "invalid_grant", "m", ""}, "invalid_grant: m"},
      {{"", "", 0, "invalid_grant", "", ""}, "invalid_grant"},
      {{"", "", 0, "", "", "d"}, ": d"},
      {{"", "", 0, "", "", ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer.RefusalText(), c.want);

  // Names match without regard to case, an exact match first; unknown
  // members are ignored; a member of the wrong type is refused.
  TokenResponse answer;
  JsonFields fields;
  answer.Bind(fields);
  ASSERT_TRUE(fields.Decode(R"({"ERROR":"x","Error_Description":"y","other":[1],"expires_in":null})"));
  EXPECT_EQ(answer.error, "x");
  EXPECT_EQ(answer.error_description, "y");
  EXPECT_FALSE(fields.Decode(R"({"expires_in":"5"})"));
  EXPECT_FALSE(fields.Decode(R"({"expires_in":1.5})"));
  EXPECT_FALSE(fields.Decode(R"({"expires_in":18446744073709551615})"));
  EXPECT_FALSE(fields.Decode(R"([])"));
  EXPECT_FALSE(fields.Decode(std::string(100, '[') + std::string(100, ']')));
}

TEST(SaturationTest, ServerSecondsNeverOverflowTime) {
  EXPECT_EQ(SaturatedSeconds(INT64_MAX), Duration::max());
  EXPECT_EQ(SaturatedSeconds(INT64_MIN), Duration::min());
  EXPECT_EQ(SaturatedSeconds(7), std::chrono::seconds(7));
  Time now = Clock::Real().Now();
  EXPECT_EQ(SaturatedAdd(now, Duration::max()), Time::max());
  EXPECT_EQ(SaturatedAdd(now, std::chrono::seconds(1)), now + std::chrono::seconds(1));
}

// --- the browser sign-in ---

TEST_F(FlowsTest, BrowserSignsInThroughTheLoopbackCallback) {
  Visit page;
  std::string listeners;
  Browser b = MakeBrowser();
  Result<Tokens> tokens = RunBrowser(b, [&](const std::string& url, int port) {
    listeners = Sh("ss -Hltn 'sport = :" + std::to_string(port) + "'");
    page = curl_.Follow(url);
  });
  ASSERT_TRUE(tokens) << tokens.error().Text();
  EXPECT_THAT(tokens->session, StartsWith("qosess_"));
  EXPECT_THAT(tokens->refresh, StartsWith("qorefresh_"));
  Result<Claims> claims = ParseClaims(tokens->session);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->subject, "usr_fake");

  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.headers, HasSubstr("Content-Security-Policy: default-src 'none'\r\n"));
  EXPECT_THAT(page.headers, HasSubstr("Cache-Control: no-store\r\n"));
  EXPECT_THAT(page.headers, HasSubstr("Referrer-Policy: no-referrer\r\n"));
  EXPECT_THAT(page.headers, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(page.headers, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
  EXPECT_EQ(page.body,
            "<!DOCTYPE html><meta charset=\"utf-8\"><title>qo</title><p>The Quellora CLI "
            "is signed in. You can close this tab.</p>\n");

  // The listener served 127.0.0.1 only, and is gone after the run.
  int port = port_of_last_par();
  EXPECT_THAT(listeners, HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Sh("ss -Hltn 'sport = :" + std::to_string(port) + "'"), "");
  EXPECT_EQ(curl_.Follow("http://127.0.0.1:" + std::to_string(port) + "/callback").status, 0);

  nlohmann::json par = Fake().Calls("/authn/cli/par");
  ASSERT_EQ(par.size(), 1u);
  nlohmann::json form = par[0]["form"];
  EXPECT_EQ(form.size(), 7u);
  EXPECT_EQ(form["client_id"], "qo");
  EXPECT_EQ(form["code_challenge_method"], "S256");
  EXPECT_EQ(form["device_name"], "box");
  EXPECT_EQ(form["platform"], "linux/amd64");
  EXPECT_EQ(form["state"].get<std::string>().size(), 43u);
  EXPECT_EQ(form["code_challenge"].get<std::string>().size(), 43u);
  nlohmann::json exchange = Fake().Calls("/authn/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0]["pkce"], "verified");
  EXPECT_EQ(exchange[0]["form"]["redirect_uri"], form["redirect_uri"]);
  EXPECT_EQ(exchange[0]["form"]["code_verifier"].get<std::string>().size(), 43u);
  for (const auto& c : {par[0], exchange[0]}) {
    EXPECT_EQ(c["jkt"], prover_->jkt());
    EXPECT_EQ(c["verdict"], "ok");
  }
  EXPECT_EQ(shown_.rfind(Fake().url() + "/authn/cli/authorize?client_id=qo&request_uri=urn%3A", 0), 0u)
      << shown_;
}

TEST_F(FlowsTest, TheFakesBrowserProgramSignsIn) {
  // tests/fakeservice/browser.sh is the BROWSER of end-to-end sign-ins: it
  // returns at once and follows the link in the background.
  // A folder of this run's own: test processes run side by side.
  std::string dir = ::testing::TempDir() + "/browser-sh-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr) << std::strerror(errno);
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_dir{dir};
  const std::string page = dir + "/page";
  Result<Tokens> tokens = RunBrowser(MakeBrowser(), [&](const std::string& url, int) {
    std::string script = std::string(QO_SOURCE_DIR) + "/tests/fakeservice/browser.sh";
    EXPECT_EQ(std::system(("QO_FAKE_CA='" + Fake().ca_file() + "' QO_FAKE_PAGE='" + page +
                           "' '" + script + "' '" + url + "'")
                              .c_str()),
              0);
  });
  ASSERT_TRUE(tokens) << tokens.error().Text();
  std::string status;
  for (int i = 0; i < 100 && status.empty(); ++i) {
    status = Slurp(page + ".status");
    if (status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, "200\n");
  EXPECT_THAT(Slurp(page), HasSubstr("The Quellora CLI is signed in."));
}

TEST_F(FlowsTest, BrowserListenerRefusesStrangersAndFinishesOnce) {
  Visit localhost, post, root, wrong_state, good, second;
  Browser b = MakeBrowser();
  Result<Tokens> tokens = RunBrowser(b, [&](const std::string& url, int port) {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Take the redirect by hand, to replay its callback in odd ways.
    Visit redirect = curl_.Follow(url, "", /*follow=*/false);
    std::string location;
    size_t at = redirect.headers.find("location: ");
    if (at == std::string::npos) at = redirect.headers.find("Location: ");
    if (at != std::string::npos) {
      location = redirect.headers.substr(at + 10, redirect.headers.find("\r\n", at) - at - 10);
    }
    ASSERT_NE(location.find('?'), std::string::npos) << redirect.headers;
    std::string query = location.substr(location.find('?'));
    localhost = curl_.Follow(base + "/callback" + query,
                             "-H 'Host: localhost:" + std::to_string(port) + "'");
    post = curl_.Follow(base + "/callback" + query, "-X POST");
    root = curl_.Follow(base + "/" + query);
    std::string bad = query;
    size_t state = bad.find("state=");
    bad[state + 6] = bad[state + 6] == 'A' ? 'B' : 'A';
    wrong_state = curl_.Follow(base + "/callback" + bad);
    good = curl_.Follow(location);
    second = curl_.Follow(location);
  });
  ASSERT_TRUE(tokens) << tokens.error().Text();
  for (const Visit* v : {&localhost, &post, &root}) {
    EXPECT_EQ(v->status, 404);
    EXPECT_EQ(v->body, "404 page not found\n");
  }
  EXPECT_EQ(wrong_state.status, 400);
  EXPECT_THAT(wrong_state.body,
              HasSubstr("<p>This link is not for the sign-in that the Quellora CLI is waiting for.</p>"));
  EXPECT_EQ(good.status, 200);
  EXPECT_THAT(good.body, HasSubstr("signed in"));
  // The run may have ended before the second callback came; if it came in
  // time it was told the sign-in is over.
  if (second.status != 0) {
    EXPECT_EQ(second.status, 200);
    EXPECT_THAT(second.body, HasSubstr("<p>This sign-in is already finished. You can close this tab.</p>"));
  }
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), 1u);
}

TEST_F(FlowsTest, BrowserAlreadyFinishedPageWhileTheRunStillServes) {
  // The callback alone, as the listener's handler, shows the later visitors
  // the finished page without a second exchange.
  int redeemed = 0;
  Callback callback("127.0.0.1:5", "s", "https://x/authn", [&](std::string_view) -> Result<Tokens> {
    ++redeemed;
    return Tokens{};
  });
  Page first = callback.Serve("GET", "/callback?state=s&code=c&iss=https%3A%2F%2Fx%2Fauthn", "127.0.0.1:5");
  Page again = callback.Serve("GET", "/callback?state=s&code=c&iss=https%3A%2F%2Fx%2Fauthn", "127.0.0.1:5");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(again.status, 200);
  EXPECT_THAT(again.body, HasSubstr("This sign-in is already finished."));
  EXPECT_EQ(redeemed, 1);
  EXPECT_EQ(MakePage(400, "a<b&'\">").body,
            "<!DOCTYPE html><meta charset=\"utf-8\"><title>qo</title><p>a&lt;b&amp;&#39;&#34;&gt;</p>\n");
}

TEST_F(FlowsTest, BrowserJudgesTheAuthorizationAnswer) {
  struct Case {
    nlohmann::json authorize;
    std::string want;
  };
  const Case cases[] = {
      {{{"mode", "deny"}}, "the sign-in was denied"},
      {{{"mode", "error"}, {"error", "server_error"}, {"error_description", "down"}},
       "the server ended the sign-in: down"},
      {{{"mode", "error"}, {"error", "temporarily_unavailable"}},
       "the server ended the sign-in: temporarily_unavailable"},
      {{{"iss", nullptr}}, "the answer came from another server"},
      {{{"iss", "https://evil.example/authn"}}, "the answer came from another server"},
      // Another issuer's error is not believed either.
      {{{"mode", "deny"}, {"iss", "https://evil.example/authn"}},
       "the answer came from another server"},
      {{{"mode", "deny"}, {"iss", nullptr}}, "the sign-in was denied"},
      {{{"code", false}}, "the answer holds no sign-in code"},
  };
  for (const Case& c : cases) {
    Fake().Control("POST", "/auth/authorize", c.authorize);
    Visit page;
    Result<Tokens> got = RunBrowser(MakeBrowser(), [&](const std::string& url, int) {
      page = curl_.Follow(url);
    });
    ASSERT_FALSE(got) << c.authorize.dump();
    EXPECT_EQ(got.error().Text(), c.want) << c.authorize.dump();
    EXPECT_EQ(page.status, 400) << c.authorize.dump();
    EXPECT_THAT(page.body, HasSubstr("<p>Sign-in failed: " + c.want + ".</p>"));
    if (c.want == "the sign-in was denied") {
      EXPECT_TRUE(Is(got.error(), kErrDenied));
    }
  }
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), 0u);
}

TEST_F(FlowsTest, BrowserPushedRequestRefusalsAndTheWait) {
  Fake().Control("POST", "/auth/par", {{"status", 200}});
  bool shown = false;
  Result<Tokens> got = MakeBrowser().Run(Context::Background(), [&](auto&, auto) { shown = true; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "the server refused to start the sign-in (HTTP 200): ");
  Fake().Control("POST", "/auth/par", {{"request_uri", false}, {"error", "e"}, {"error_description", "why"}});
  got = MakeBrowser().Run(Context::Background(), [&](auto&, auto) { shown = true; });
  EXPECT_EQ(got.error().Text(), "the server refused to start the sign-in (HTTP 201): why");
  EXPECT_FALSE(shown);

  // The deadline follows expires_in, with 10 minutes for values out of range.
  const std::pair<int, Duration> waits[] = {
      {0, std::chrono::minutes(10)}, {-5, std::chrono::minutes(10)},
      {3600, std::chrono::minutes(10)}, {120, std::chrono::minutes(2)},
      {600, std::chrono::minutes(10)}};
  const Time fixed = Time(std::chrono::seconds(1700000000));
  for (auto [expires_in, wait] : waits) {
    Fake().Control("POST", "/auth/par", {{"expires_in", expires_in}});
    Browser b = MakeBrowser();
    b.now = [&] { return fixed; };
    Result<Tokens> run = RunBrowser(b, [&](const std::string& url, int) { curl_.Follow(url); });
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(deadline_, fixed + wait) << expires_in;
  }

  // Nobody comes: the run expires and the listener is closed.
  Fake().Control("POST", "/auth/par", {{"expires_in", 1}});
  got = RunBrowser(MakeBrowser(), [](const std::string&, int) {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrExpired));
  EXPECT_EQ(got.error().Text(), "the sign-in expired before anyone approved it");
  int port = port_of_last_par();
  EXPECT_EQ(curl_.Follow("http://127.0.0.1:" + std::to_string(port) + "/callback").status, 0);

  // The caller's context ending ends the run with its error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  got = MakeBrowser().Run(ctx, [&](auto&, auto) { cancel(); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrCanceled));

  Browser none = MakeBrowser();
  none.signer = nullptr;
  EXPECT_EQ(none.Run(Context::Background(), nullptr).error().Text(),
            "the browser sign-in needs a DPoP key");
}

// --- the device-code sign-in ---

TEST_F(FlowsTest, DeviceCodeSignsInAfterTheApproval) {
  Fake().Control("POST", "/auth/device", {{"interval", 1}});
  Grant g = MakeGrant();
  // Approve after two pending polls.
  std::thread approver;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<Tokens> got = g.Run(ctx, [&](const Code& code) {
    EXPECT_FALSE(code.user_code.empty());
    EXPECT_EQ(code.verification_uri, Fake().url() + "/device");
    approver = std::thread([&] {
      // Two polls answered, not only logged: a poll logged but still being
      // answered when the approval lands would already carry the tokens.
      auto answered = [] {
        size_t n = 0;
        for (const auto& call : Fake().Calls("/authn/device/token")) {
          if (call.contains("status")) ++n;
        }
        return n;
      };
      while (answered() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      Fake().Control("POST", "/auth/device/approve", nlohmann::json::object());
    });
  });
  approver.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(got->session, StartsWith("qosess_"));
  nlohmann::json polls = Fake().Calls("/authn/device/token");
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0]["form"]["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(polls[0]["form"]["client_id"], "qo");
}

TEST_F(FlowsTest, DeviceCodeWaitsOneIntervalAndSlowsDown) {
  Fake().Control("POST", "/auth/device", {{"interval", 2}, {"approve", true}});
  Fake().Control("POST", "/auth/device/answers",
                 {{"answers", {{{"status", 400}, {"body", {{"error", "slow_down"}}}},
                               {{"status", 400}, {"body", {{"error", "slow_down"}}}}}}});
  Grant g = MakeGrant();
  std::vector<Duration> waits;
  size_t polls_at_first_sleep = 99;
  g.sleep = [&](const Context&, Duration d) -> Status {
    if (waits.empty()) polls_at_first_sleep = Fake().Calls("/authn/device/token").size();
    waits.push_back(d);
    return Ok();
  };
  Result<Tokens> got = g.Run(Context::Background(), nullptr);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(polls_at_first_sleep, 0u);
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(2), std::chrono::seconds(7),
                                          std::chrono::seconds(12)}));
}

TEST_F(FlowsTest, DeviceCodePollAnswers) {
  struct Case {
    nlohmann::json answers;
    std::string want;  // empty: signed in
    int polls;
  };
  const Case cases[] = {
      {{{{"status", 400}, {"body", {{"error", "access_denied"}}}}}, "the sign-in was denied", 1},
      {{{{"status", 400}, {"body", {{"error", "expired_token"}}}}},
       "the sign-in expired before anyone approved it", 1},
      {{{{"status", 400}, {"body", {{"error", "invalid_client"}, {"error_description", "who"}}}}},
       "the sign-in failed: invalid_client: who", 1},
      {{{{"status", 400}, {"body", {{"error", "authorization_pending"}}}}}, "", 2},
      // A gateway's 5xx without an OAuth answer is a failed poll, not the
      // end of the sign-in.
      {{{{"status", 503}, {"body", ""}}}, "", 2},
      {{{{"status", 502}, {"body", "<html>bad gateway</html>"}}}, "", 2},
      {{{{"status", 500}, {"body", {{"detail", "x"}}}}}, "", 2},
      // Otherwise the body decides, whatever the status.
      {{{{"status", 404}, {"body", ""}}},
       "the server answered the sign-in with no session or refresh token", 1},
      {{{{"status", 400}, {"body", ""}}},
       "the server answered the sign-in with no session or refresh token", 1},
      {{{{"status", 200}, {"body", ""}}},
       "the server answered the sign-in with no session or refresh token", 1},
      {{{{"status", 201}, {"session", true}}}, "", 1},
      {{{{"status", 503}, {"session", true}}}, "", 1},
      {{{{"status", 503}, {"body", ""}}, {{"status", 502}, {"body", "<html>x</html>"}}},
       "",
       3},
      {{{{"status", 404}, {"body", "<html>gone</html>"}}},
       "/authn/device/token answered HTTP 404 with no JSON body", 1},
      {{{{"status", 200}, {"body", {{"access_token", "qosess_x"}}}}},
       "the server answered the sign-in with no session or refresh token", 1},
  };
  for (const Case& c : cases) {
    Fake().Control("POST", "/reset");
    Fake().Control("POST", "/auth/device", {{"approve", true}});
    Fake().Control("POST", "/auth/device/answers", {{"answers", c.answers}});
    Grant g = MakeGrant();
    g.sleep = [](const Context&, Duration) -> Status { return Ok(); };
    Result<Tokens> got = g.Run(Context::Background(), nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.answers.dump() << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.answers.dump();
      EXPECT_EQ(got.error().Text(), c.want);
    }
    EXPECT_EQ(Fake().Calls("/authn/device/token").size(), static_cast<size_t>(c.polls))
        << c.answers.dump();
  }
  Fake().Control("POST", "/reset");
}

TEST_F(FlowsTest, DeviceCodeDeadlineAndRefusals) {
  // expires_in 0: the deadline has passed after the first interval; no poll.
  Fake().Control("POST", "/auth/device", {{"expires_in", 0}, {"interval", 1}});
  Time now = Clock::Real().Now();
  Grant g = MakeGrant();
  g.now = [&] { return now; };
  g.sleep = [&](const Context&, Duration d) -> Status {
    now += d;
    return Ok();
  };
  Code shown;
  Result<Tokens> got = g.Run(Context::Background(), [&](const Code& c) { shown = c; });
  EXPECT_TRUE(Is(got.error(), kErrExpired));
  EXPECT_EQ(Fake().Calls("/authn/device/token").size(), 0u);

  Fake().Control("POST", "/fail", {{"path", "/authn/device/authorize"}, {"status", 201},
                                   {"body", R"({"device_code":"d"})"},
                                   {"content_type", "application/json"}});
  got = MakeGrant().Run(Context::Background(), nullptr);
  EXPECT_EQ(got.error().Text(), "the server refused to start the sign-in (HTTP 201): ");

  Grant none = MakeGrant();
  none.signer = nullptr;
  EXPECT_EQ(none.Run(Context::Background(), nullptr).error().Text(),
            "the device sign-in needs a DPoP key");

  // A context that ends while waiting ends the run with its error.
  Fake().Control("POST", "/auth/device", {{"expires_in", 600}, {"interval", 30}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  got = MakeGrant().Run(ctx, nullptr);
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

// --- refresh and revoke ---

TEST_F(FlowsTest, RefreshRetriesACallErrorOnceAndRotates) {
  nlohmann::json session = Session();
  std::string old = session["refresh_token"];
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"reset", true}});
  Result<Tokens> got = Refresh(Context::Background(), http_, Fake().url(), prover_, old);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_NE(got->refresh, old);
  EXPECT_THAT(got->refresh, StartsWith("qorefresh_"));
  nlohmann::json calls = Fake().Calls("/authn/exchange");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["form"], nlohmann::json({{"client_id", "qo"},
                                              {"grant_type", "refresh_token"},
                                              {"refresh_token", old}}));
  // The old refresh token was rotated away.
  got = Refresh(Context::Background(), http_, Fake().url(), prover_, old);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrRefreshRefused));
  EXPECT_EQ(got.error().Text(),
            "the server refused the refresh token: invalid_grant: the refresh token is not live");
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), 3u);

  // Two call errors: the second is returned.
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"reset", true}, {"count", 2}});
  got = Refresh(Context::Background(), http_, Fake().url(), prover_, "qorefresh_x");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("calling /authn/exchange: "));
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), 5u);
}

TEST_F(FlowsTest, RefreshTakesTheServersAnswerAsItIs) {
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"status", 503},
                                   {"body", R"({"error":"temporarily_unavailable"})"},
                                   {"content_type", "application/json"}});
  Result<Tokens> got = Refresh(Context::Background(), http_, Fake().url(), prover_, "qorefresh_x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "refreshing the session (HTTP 503): temporarily_unavailable");
  EXPECT_FALSE(Is(got.error(), kErrRefreshRefused));
  EXPECT_EQ(Fake().Calls("/authn/exchange").size(), 1u);

  // An attempt that hangs is ended by its own bound, and tried once more.
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"delay_ms", 3000}, {"count", 2},
                                   {"status", 200}});
  got = Refresh(Context::Background(), http_, Fake().url(), prover_, "qorefresh_x",
                std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("calling /authn/exchange: "));
  EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
}

TEST_F(FlowsTest, RevokeEndsTheSignIn) {
  nlohmann::json session = Session();
  std::string refresh = session["refresh_token"];
  ASSERT_TRUE(Revoke(Context::Background(), http_, Fake().url(), prover_, refresh));
  nlohmann::json calls = Fake().Calls("/authn/refresh/revoke");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["form"], nlohmann::json({{"refresh_token", refresh}}));
  // The server forgot it: a refresh is refused.
  EXPECT_TRUE(Is(Refresh(Context::Background(), http_, Fake().url(), prover_, refresh).error(),
                 kErrRefreshRefused));

  struct Case {
    nlohmann::json answer;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {{{"status", 204}}, ""},
      {{{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}, ""},
      {{{"status", 500}}, "ending the sign-in on the server (HTTP 500): "},
      {{{"status", 400}, {"body", R"({"error":"invalid_request","error_description":"no"})"}},
       "ending the sign-in on the server (HTTP 400): invalid_request: no"},
  };
  for (const Case& c : cases) {
    Fake().Control("POST", "/auth/revoke", c.answer);
    Status done = Revoke(Context::Background(), http_, Fake().url(), prover_, "qorefresh_x");
    if (c.want.empty()) {
      EXPECT_TRUE(done) << c.answer.dump() << done.error().Text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.want);
    }
  }
}

TEST_F(FlowsTest, RevokeGivesUpOnAServerThatNeverAnswers) {
  Fake().Control("POST", "/fail", {{"path", "/authn/refresh/revoke"}, {"delay_ms", 5000},
                                   {"status", 200}});
  Status done = Revoke(Context::Background(), http_, Fake().url(), prover_, "qorefresh_x",
                       std::chrono::milliseconds(300));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().Text(), StartsWith("calling /authn/refresh/revoke: "));
  EXPECT_TRUE(Is(done.error(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace qo::signin
