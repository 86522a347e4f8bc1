#include "crypto/shake.h"

#include "crypto/sha3.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qo::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

class ShakeVsOpenssl : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "shake_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `openssl dgst -shakeN -xoflen out_len` of `in`.
  Bytes Openssl(int bits, const Bytes& in, size_t out_len) {
    const std::string path = dir_ + "/in";
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(in.data()),
              static_cast<std::streamsize>(in.size()));
    }
    const std::string cmd = "openssl dgst -shake" + std::to_string(bits) +
                            " -xoflen " + std::to_string(out_len) +
                            " -binary '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      ADD_FAILURE() << "cannot run " << cmd;
      return {};
    }
    Bytes out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
  }

  std::string dir_;
};

// Input and output lengths around both rates (168 and 136 bytes).
TEST_F(ShakeVsOpenssl, OneShotMatchesAroundTheRates) {
  const size_t kInLens[] = {0, 1, 135, 136, 137, 167, 168, 169, 1000};
  const size_t kOutLens[] = {1, 32, 135, 136, 137, 168, 169, 1000};
  for (int bits : {128, 256}) {
    for (size_t in_len : kInLens) {
      const Bytes in = Pattern(in_len);
      for (size_t out_len : kOutLens) {
        SCOPED_TRACE(testing::Message() << "shake" << bits << " in " << in_len
                                        << " out " << out_len);
        Bytes ours(out_len);
        if (bits == 128) {
          Shake128(in, ours);
        } else {
          Shake256(in, ours);
        }
        ASSERT_EQ(ours, Openssl(bits, in, out_len));
      }
    }
  }
}

// Many small squeezes of changing sizes, and input absorbed in pieces, give
// the one-shot output.
TEST(Shake, IncrementalEqualsOneShot) {
  for (Shake::Kind kind : {Shake::Kind::k128, Shake::Kind::k256}) {
    const Bytes in = Pattern(500);
    Bytes whole(3000);
    Shake one(kind);
    one.Absorb(in);
    one.Squeeze(whole);

    Shake pieces(kind);
    for (size_t pos = 0, step = 1; pos < in.size(); pos += step, step += 7) {
      pieces.Absorb(std::span(in).subspan(pos, std::min(step, in.size() - pos)));
    }
    Bytes joined;
    for (size_t step = 1; joined.size() < whole.size(); step = step % 170 + 1) {
      Bytes part(std::min(step, whole.size() - joined.size()));
      pieces.Squeeze(part);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, whole);
  }
}

TEST(Shake, CopiesContinueIndependently) {
  const Bytes in = Pattern(300);
  Bytes want(400);
  Shake256(in, want);

  Shake s(Shake::Kind::k256);
  s.Absorb(std::span(in).first(150));
  Shake mid_absorb = s;
  s.Absorb(std::span(in).subspan(150));
  mid_absorb.Absorb(std::span(in).subspan(150));

  Bytes a(100);
  s.Squeeze(a);
  Shake mid_squeeze(s);
  Bytes rest_a(300), rest_b(300), all_c(400);
  s.Squeeze(rest_a);
  mid_squeeze.Squeeze(rest_b);
  mid_absorb.Squeeze(all_c);
  EXPECT_EQ(Bytes(want.begin(), want.begin() + 100), a);
  EXPECT_EQ(Bytes(want.begin() + 100, want.end()), rest_a);
  EXPECT_EQ(rest_a, rest_b);
  EXPECT_EQ(all_c, want);

  // Reset starts over on the empty input; assignment copies the state.
  Bytes empty(32), again(32);
  Shake256({}, empty);
  s.Reset();
  s.Squeeze(again);
  EXPECT_EQ(again, empty);
  Shake assigned(Shake::Kind::k128);
  assigned = mid_squeeze;  // a SHAKE256 state 400 bytes in
  Bytes next(8);
  assigned.Squeeze(next);
  Shake256(in, want = Bytes(408));
  EXPECT_EQ(Bytes(want.begin() + 400, want.end()), next);
}

// Whole-block squeezes, also after a partial squeeze, continue the stream.
TEST(Shake, SqueezeBlocksContinuesTheStream) {
  const Bytes in = Pattern(77);
  Bytes want(5 * 168);
  Shake128(in, want);
  Shake s(Shake::Kind::k128);
  s.Absorb(in);
  Bytes got(5 * 168);
  s.SqueezeBlocks(got.data(), 2);
  s.Squeeze(std::span(got).subspan(2 * 168, 10));
  s.SqueezeBlocks(got.data() + 2 * 168 + 10, 1);
  s.Squeeze(std::span(got).subspan(3 * 168 + 10));
  EXPECT_EQ(got, want);
}

// The four sponges side by side give what four single ones give, for inputs
// around the rates.
TEST(Shake, FourWayEqualsFourSingle) {
  for (Shake::Kind kind : {Shake::Kind::k128, Shake::Kind::k256}) {
    const size_t rate = kind == Shake::Kind::k128 ? 168 : 136;
    for (size_t len : {size_t{0}, size_t{34}, size_t{66}, rate - 1, rate,
                       rate + 1, 3 * rate + 5}) {
      SCOPED_TRACE(testing::Message() << "rate " << rate << " len " << len);
      Bytes in[4], out[4];
      const uint8_t* ins[4];
      uint8_t* outs[4];
      for (int l = 0; l < 4; ++l) {
        in[l] = Pattern(len + l);
        in[l].erase(in[l].begin(), in[l].begin() + l);
        out[l].assign(3 * rate, 0);
        ins[l] = in[l].data();
        outs[l] = out[l].data();
      }
      ShakeX4 x4(kind);
      x4.Absorb(ins, len);
      x4.SqueezeBlocks(outs, 1);
      for (int l = 0; l < 4; ++l) outs[l] += rate;
      x4.SqueezeBlocks(outs, 2);
      for (int l = 0; l < 4; ++l) {
        Shake one(kind);
        one.Absorb(in[l]);
        Bytes want(3 * rate);
        one.Squeeze(want);
        EXPECT_EQ(out[l], want) << "lane " << l;
      }
    }
  }
}

// Lanes with their own domain and lengths that share the block count: SHA3
// and SHAKE256 side by side.
TEST(Shake, FourWayMixesSha3AndShakeOfUnequalLengths) {
  const size_t lens[4] = {1568, 1600, 1500, 1632 - 1};  // 11 blocks each
  Bytes in[4];
  const uint8_t* ins[4];
  for (int l = 0; l < 4; ++l) {
    in[l] = Pattern(lens[l] + l);
    in[l].erase(in[l].begin(), in[l].begin() + l);
    ins[l] = in[l].data();
  }
  ShakeX4 x4(136, {0x06, 0x1f, 0x1f, 0x06});
  x4.Absorb(ins, lens);
  Bytes out[4];
  uint8_t* outs[4];
  for (int l = 0; l < 4; ++l) {
    out[l].assign(136, 0);
    outs[l] = out[l].data();
  }
  x4.SqueezeBlocks(outs, 1);
  for (int l = 0; l < 4; ++l) {
    SCOPED_TRACE(l);
    if (l == 0 || l == 3) {
      const auto want = Sha3_256(in[l]);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out[l].begin()));
    } else {
      Bytes want(136);
      Shake256(in[l], want);
      EXPECT_EQ(out[l], want);
    }
  }
}

TEST(Shake, Sha3OnTheSpongeMatchesOpenssl) {
  for (size_t len : {0, 1, 71, 72, 73, 135, 136, 137, 1568}) {
    const Bytes in = Pattern(len);
    std::array<uint8_t, 32> h256;
    std::array<uint8_t, 64> h512;
    Sha3_256Into(in, h256);
    Sha3_512Into(in, h512);
    EXPECT_EQ(h256, Sha3_256(in)) << len;
    EXPECT_EQ(h512, Sha3_512(in)) << len;
  }
}

}  // namespace
}  // namespace qo::crypto
