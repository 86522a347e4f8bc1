#include "frame/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "frame/support/net_support.h"

namespace qo::http {
namespace {

using nettest::Latch;
using nettest::RawRequest;
using nettest::ReadRequest;
using nettest::TestServer;
using nettest::WriteAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::ClearProxyEnvironment(); }

  std::shared_ptr<Client> NewClient(ClientOptions options = {}) {
    auto client = Client::New(std::move(options));
    EXPECT_TRUE(client) << client.error().Text();
    return client ? *client : nullptr;
  }
};

TEST(HeadersTest, NamesCompareWithoutCase) {
  Headers h;
  h.Add("Content-Type", "a");
  h.Add("X-Many", "1");
  h.Add("x-many", "2");
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Get("X-MANY"), "1");
  EXPECT_FALSE(h.Has("missing"));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("X-MANY", "3");
  EXPECT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.Get("x-many"), "3");
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
}

TEST(ParseURLTest, SplitsAsGoDoes) {
  auto u = ParseURL("HTTPS://user:pw@Api.Example.com:8443/a/b%20c?x=1#frag");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->user, "user:pw");
  EXPECT_EQ(u->host, "Api.Example.com:8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->raw_query, "x=1");
  EXPECT_EQ(u->fragment, "frag");

  auto relative = ParseURL("api.example.com");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->scheme, "");
  EXPECT_EQ(relative->host, "");
  EXPECT_EQ(relative->path, "api.example.com");

  auto opaque = ParseURL("localhost:8080");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->opaque, "8080");

  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]:80");
}

TEST(ParseURLTest, DecodedHostPathAndRawPathAsGo) {
  struct Case {
    std::string_view url;
    std::string_view hostname;
    std::string_view decoded_path;
    bool raw;
  } cases[] = {
      {"https://b%C3%BCcher.example/acs", "b\xc3\xbc" "cher.example", "/acs", false},
      {"https://Host.Example:8443/a%20b", "Host.Example", "/a b", false},
      {"https://[::1]:443/x", "::1", "/x", false},
      {"https://h/~$,;:@=+&%25", "h", "/~$,;:@=+&%", false},
      {"https://h/%7e", "h", "/~", true},
      {"https://h/a%2Fb", "h", "/a/b", true},
      {"https://h/a%2fb", "h", "/a/b", true},
      {"https://h/!", "h", "/!", true},
      {"https://h/'()*", "h", "/'()*", true},
      {"https://h/[]|^{`", "h", "/[]|^{`", true},
      {"https://h/\xc3\xa9", "h", "/\xc3\xa9", true},
      {"https://h/a b", "h", "/a b", true},
      {"https://h/%41", "h", "/A", true},
      {"https://h/~", "h", "/~", false},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
    EXPECT_EQ(Hostname(*u), c.hostname) << c.url;
    EXPECT_EQ(u->decoded_path, c.decoded_path) << c.url;
    EXPECT_EQ(u->needs_raw_path, c.raw) << c.url;
  }
  // A host escapes only bytes from 0x80 and "%25".
  auto bad = ParseURL("https://ho%41st/acs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "parse \"https://ho%41st/acs\": invalid URL escape \"%41\"");
  EXPECT_FALSE(ParseURL("https://a b/acs"));
  EXPECT_FALSE(ParseURL("https://host:abc/acs"));
  EXPECT_TRUE(ParseURL("https://[fe80::1%25en0]/acs"));
  // The text before "#" is parsed first and named alone; a fragment may hold
  // control bytes but not a bad escape.
  EXPECT_EQ(ParseURL("https://a b/#%zz").error().Text(),
            "parse \"https://a b/\": invalid character \" \" in host name");
  EXPECT_TRUE(ParseURL("https://h/#\x01"));
  EXPECT_EQ(ParseURL("https://h/#%zz").error().Text(),
            "parse \"https://h/#%zz\": invalid URL escape \"%zz\"");
  EXPECT_EQ(ParseURL("https://u\"@h/").error().Text(),
            "parse \"https://u\\\"@h/\": net/url: invalid userinfo");
  EXPECT_EQ(ParseURL("https://%u:p@h/").error().Text(),
            "parse \"https://%u:p@h/\": invalid URL escape \"%u\"");
  EXPECT_FALSE(ParseURL("*")->needs_raw_path);
}

TEST(ParseURLTest, CleanPathAsGo) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/../a", "/a"},
      {"a/../..", ".."},  {"../../a", "../../a"}, {"/platform/saml/", "/platform/saml"},
      {"a/b/..", "a"},    {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(ParseURLTest, FailuresReadAsGo) {
  struct Case {
    std::string_view url;
    std::string_view text;
  };
  const Case cases[] = {
      {"https://host:port/",
       "parse \"https://host:port/\": invalid port "
       "\":port\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/\n",
       "parse \"https://h/\\n\": net/url: invalid control "
       "character in URL"},
      {"a:b/c:d", ""},  // a scheme "a": opaque, no failure
      {"1a:b",
       "parse \"1a:b\": first path segment in URL cannot contain "
       "colon"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"https://a b/",
       "parse \"https://a b/\": invalid character \" \" in "
       "host name"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.url);
    if (c.text.empty()) {
      EXPECT_TRUE(u) << c.url;
    } else {
      ASSERT_FALSE(u) << c.url;
      EXPECT_EQ(u.error().Text(), c.text);
    }
  }
}

TEST_F(HttpTest, SendsExactlyTheCallersFields) {
  std::optional<RawRequest> seen;
  TestServer server([&](int fd, TestServer&) {
    seen = ReadRequest(fd);
    WriteAll(fd,
             "HTTP/1.1 201 Created\r\nX-Reply: yes\r\n"
             "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
             "Content-Length: 2\r\n\r\nok");
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  Request request;
  request.method = "PUT";
  request.url = server.Url("/put/../x?q=1");
  request.headers.Set("X-Custom", "v");
  request.headers.Set("X-Empty", "");
  request.body = std::string(4096, 'b');
  auto response = client->Send(request);
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->headers.Get("x-reply"), "yes");
  auto body = ReadBody(*response);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "ok");

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "PUT");
  EXPECT_EQ(seen->target, "/put/../x?q=1");  // sent as given
  EXPECT_EQ(seen->body, request.body);
  EXPECT_EQ(seen->headers.Get("X-Custom"), "v");
  EXPECT_TRUE(seen->headers.Has("X-Empty"));
  // None of curl's own additions.
  EXPECT_FALSE(seen->headers.Has("Content-Type"));
  EXPECT_FALSE(seen->headers.Has("Expect"));
  EXPECT_FALSE(seen->headers.Has("Accept"));
}

TEST_F(HttpTest, AnswersAnyStatusAndKeepsRepeatedFields) {
  TestServer server([&](int fd, TestServer&) {
    ReadRequest(fd);
    WriteAll(fd,
             "HTTP/1.1 503 Service Unavailable\r\n"
             "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
             "Content-Length: 4\r\n\r\ndown");
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto response = client->Send({.method = "POST", .url = server.Url()});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 503);
  int cookies = 0;
  for (const auto& [name, value] : response->headers.entries()) {
    if (name == "Set-Cookie") ++cookies;
  }
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(ReadBody(*response).value_or(""), "down");
}

TEST_F(HttpTest, NeverFollowsARedirect) {
  std::atomic<int> requests = 0;
  TestServer* self = nullptr;
  TestServer server([&](int fd, TestServer&) {
    while (auto request = ReadRequest(fd)) {
      ++requests;
      WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: " + self->Url("/again") +
                       "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  self = &server;
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto response = client->Send({.url = server.Url("/start")});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->headers.Get("Location"), server.Url("/again"));
  EXPECT_TRUE(ReadBody(*response));
  response->body.reset();
  EXPECT_EQ(requests.load(), 1);
}

TEST_F(HttpTest, ReusesAnIdleConnection) {
  std::atomic<int> connections = 0;
  std::atomic<int> requests = 0;
  TestServer server([&](int fd, TestServer&) {
    ++connections;
    while (ReadRequest(fd)) {
      ++requests;
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
    }
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) {
    auto response = client->Send({.url = server.Url()});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(ReadBody(*response).value_or(""), "x");
  }
  EXPECT_EQ(requests.load(), 3);
  EXPECT_EQ(connections.load(), 1);
}

TEST_F(HttpTest, ServesConcurrentCallsOnOneClient) {
  TestServer server([&](int fd, TestServer&) {
    while (auto request = ReadRequest(fd)) {
      std::string body = request->target;
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  std::atomic<int> good = 0;
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
          auto response = client->Send({.url = server.Url(path)});
          if (response && ReadBody(*response).value_or("") == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 80);
}

TEST_F(HttpTest, StreamsTheBodyAsItArrives) {
  Latch send_rest;
  TestServer server([&](int fd, TestServer&) {
    ReadRequest(fd);
    WriteAll(fd,
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "5\r\nfirst\r\n");
    send_rest.Wait();
    WriteAll(fd, "6\r\nsecond\r\n0\r\n\r\n");
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  // The server holds the second chunk back until the first one was read, so
  // Send and the first reads cannot have waited for it.
  auto response = client->Send({.url = server.Url()});
  if (!response) send_rest.Open();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  std::string first;
  char buffer[64];
  while (first.size() < 5) {
    auto n = response->body->Read(buffer);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    first.append(buffer, *n);
  }
  EXPECT_EQ(first, "first");
  send_rest.Open();
  auto rest = ReadBody(*response);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(*rest, "second");
}

TEST_F(HttpTest, CancellingEndsAWaitingSend) {
  Latch arrived;
  TestServer server([&](int fd, TestServer& s) {
    ReadRequest(fd);
    arrived.Open();
    s.WaitForStop();  // never answers
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&, cancel = cancel] {
    arrived.Wait();
    cancel();
  });
  auto response = client->Send({.ctx = ctx, .url = server.Url()});
  ASSERT_FALSE(response);
  EXPECT_TRUE(Is(response.error(), kErrCanceled)) << response.error().Text();
}

TEST_F(HttpTest, CancellingEndsABodyRead) {
  TestServer server([&](int fd, TestServer& s) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    s.WaitForStop();
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context());
  auto response = client->Send({.ctx = ctx, .url = server.Url()});
  ASSERT_TRUE(response) << response.error().Text();
  std::jthread canceller([cancel = cancel] { cancel(); });
  auto body = ReadBody(*response);
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), kErrCanceled)) << body.error().Text();
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  std::atomic<int> connections = 0;
  TestServer server([&](int, TestServer&) { ++connections; });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto response = client->Send({.ctx = ctx, .url = server.Url()});
  ASSERT_FALSE(response);
  EXPECT_TRUE(Is(response.error(), kErrCanceled));
  EXPECT_EQ(connections.load(), 0);
}

TEST_F(HttpTest, FailuresNameTheCallAsGoDoes) {
  // A port that nothing listens on: bind one, then close it.
  int port;
  {
    TestServer gone([](int, TestServer&) {});
    port = gone.port();
  }
  auto client = NewClient();
  ASSERT_TRUE(client);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p";
  auto post = client->Send({.method = "POST", .url = url});
  ASSERT_FALSE(post);
  EXPECT_THAT(post.error().Text(), StartsWith("Post \"" + url + "\": "));
  auto del = client->Send({.method = "DELETE", .url = url});
  ASSERT_FALSE(del);
  EXPECT_THAT(del.error().Text(), StartsWith("Delete \"" + url + "\": "));

  // A password in the address never reaches the text.
  auto secret = client->Send(
      {.url = "http://me:hunter2@127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(secret);
  EXPECT_THAT(secret.error().Text(), HasSubstr("me:xxxxx@"));
  EXPECT_THAT(secret.error().Text(), ::testing::Not(HasSubstr("hunter2")));

  auto scheme = client->Send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(scheme);
  EXPECT_THAT(scheme.error().Text(),
              StartsWith("Get \"file:///etc/passwd\": "));
}

TEST_F(HttpTest, AServerThatClosesMidBodyFailsTheRead) {
  TestServer server([&](int fd, TestServer&) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    ::shutdown(fd, SHUT_RDWR);
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto response = client->Send({.url = server.Url("/b")});
  ASSERT_TRUE(response) << response.error().Text();
  auto body = ReadBody(*response);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().Text(),
              StartsWith("Get \"" + server.Url("/b") + "\": "));
}

TEST_F(HttpTest, ReadBodyStopsAtTheLimit) {
  TestServer server([&](int fd, TestServer&) {
    ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world");
  });
  auto client = NewClient();
  ASSERT_TRUE(client);
  auto response = client->Send({.url = server.Url()});
  ASSERT_TRUE(response);
  auto body = ReadBody(*response, 10);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().Text(), "the answer is larger than 10 bytes");
}

TEST_F(HttpTest, TalksOverAUnixSocket) {
  nettest::TempDir dir;
  std::optional<RawRequest> seen;
  TestServer server(dir.File("d.sock"), [&](int fd, TestServer&) {
    seen = ReadRequest(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
  });
  auto client = NewClient({.unix_socket = dir.File("d.sock")});
  ASSERT_TRUE(client);
  auto response = client->Send({.url = "http://qo-daemon/ping"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(ReadBody(*response).value_or(""), "pong");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->target, "/ping");
  EXPECT_EQ(seen->headers.Get("Host"), "qo-daemon");
}

// TLS against the openssl tool's server, with a CA made for the test.
class HttpTlsTest : public HttpTest {
 protected:
  void SetUp() override {
    pki_ = nettest::MakeTestPki(dir_);
    ASSERT_EQ(pki_.error, "");
  }
  nettest::TempDir dir_;
  nettest::TestPki pki_;
};

TEST_F(HttpTlsTest, TrustsTheCAFileBesideTheSystemRoots) {
  nettest::TlsServer server(pki_, {"-tls1_2"});
  ASSERT_NE(server.port(), 0) << server.output();

  auto trusting = NewClient({.ca_file = pki_.ca_pem});
  ASSERT_TRUE(trusting);
  auto response = trusting->Send({.url = server.Url()});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  auto body = ReadBody(*response);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_THAT(*body, HasSubstr("TLSv1.2"));

  auto plain = NewClient();
  ASSERT_TRUE(plain);
  auto refused = plain->Send({.url = server.Url()});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(),
              StartsWith("Get \"" + server.Url() + "\": "));
  EXPECT_THAT(refused.error().Text(), HasSubstr("certificate"));
}

TEST_F(HttpTlsTest, PresentsTheClientCertificate) {
  nettest::TlsServer server(pki_, {"-Verify", "1", "-CAfile", pki_.ca_pem});
  ASSERT_NE(server.port(), 0) << server.output();

  auto without = NewClient({.ca_file = pki_.ca_pem});
  ASSERT_TRUE(without);
  auto refused = without->Send({.url = server.Url()});
  if (refused) {
    // TLS 1.3 refuses a missing certificate after the handshake: the
    // answer then fails.
    EXPECT_FALSE(ReadBody(*refused));
  }

  auto read = nettest::ReadTextFile;
  ClientCert cert{read(pki_.client_cert), read(pki_.client_key)};
  auto with = NewClient({.ca_file = pki_.ca_pem, .client_cert = cert});
  ASSERT_TRUE(with);
  auto response = with->Send({.url = server.Url()});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(ReadBody(*response));
}

TEST_F(HttpTlsTest, ChecksTheCAFileAndTheClientCertificate) {
  auto missing = Client::New({.ca_file = dir_.File("none.pem")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "reading the CA file: open " +
                                        dir_.File("none.pem") +
                                        ": no such file or directory");

  nettest::WriteTextFile(dir_.File("junk.pem"),
                         "not a certificate\n-----BEGIN PRIVATE KEY-----\n"
                         "AAAA\n-----END PRIVATE KEY-----\n");
  auto junk = Client::New({.ca_file = dir_.File("junk.pem")});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Text(), "the CA file " + dir_.File("junk.pem") +
                                     " holds no PEM certificate");

  auto read = nettest::ReadTextFile;
  auto no_cert =
      Client::New({.client_cert = ClientCert{"junk", read(pki_.client_key)}});
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().Text(),
            "parsing the client certificate: no PEM certificate");
  auto no_key =
      Client::New({.client_cert = ClientCert{read(pki_.client_cert), "junk"}});
  ASSERT_FALSE(no_key);
  EXPECT_THAT(no_key.error().Text(), StartsWith("parsing the client key: "));
  auto mismatch =
      Client::New({.client_cert = ClientCert{read(pki_.client_cert),
                                             read(pki_.server_key)}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(),
            "the client key does not match the certificate");
}

}  // namespace
}  // namespace qo::http
