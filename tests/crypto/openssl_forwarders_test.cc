// OpenSSL's functions reached through the program's forwarders, which open
// the library on a function's first call: the first call of each function
// below happens in its test, so it goes through the resolving entry.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(OpenSSLForwarders, FirstCallKeepsVariadicAndFloatingPointArguments) {
  char text[64];
  int n = BIO_snprintf(text, sizeof text, "%d|%s|%.3f|%ld|%.1f", 42, "ok", 3.25,
                       -7L, 0.5);
  EXPECT_EQ(std::string(text), "42|ok|3.250|-7|0.5");
  EXPECT_EQ(n, 18);
  // A second call goes straight to the library.
  BIO_snprintf(text, sizeof text, "%s", "again");
  EXPECT_EQ(std::string(text), "again");
}

TEST(OpenSSLForwarders, ConcurrentFirstCallsAllReachTheLibrary) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (std::string(ASN1_tag2str(V_ASN1_SEQUENCE)) == "SEQUENCE" &&
          std::string(OBJ_nid2sn(NID_sha256)) == "SHA256") {
        ++right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), kThreads);
}

}  // namespace
