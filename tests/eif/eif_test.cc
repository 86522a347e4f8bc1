#include "eif/eif.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/io.h"
#include "base/view_reader.h"
#include "crypto/nist.h"
#include "eif/attach.h"
#include "eif/cbor.h"
#include "eif/signing.h"

namespace qo::eif {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;

using Sections = std::vector<std::pair<uint16_t, std::string>>;

void PutBE(std::string& out, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[at + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
}

uint32_t CrcOf(std::string_view image) {
  uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(image.data()), 544);
  return static_cast<uint32_t>(crc32_z(
      crc, reinterpret_cast<const Bytef*>(image.data() + 548), image.size() - 548));
}

// An image as the format lays it out, its tables and CRC right; `trailing`
// follows the last section, covered by the CRC when `cover_trailing`.
std::string Image(const Sections& sections, std::string_view trailing = "",
                  bool cover_trailing = false, uint16_t flags = 0,
                  uint64_t count = ~uint64_t{0}) {
  std::string out(548, '\0');
  out.replace(0, 4, ".eif");
  PutBE(out, 4, 4, 2);
  PutBE(out, 6, flags, 2);
  PutBE(out, 26, count == ~uint64_t{0} ? sections.size() : count, 2);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i < 32) {
      PutBE(out, 28 + 8 * i, out.size(), 8);
      PutBE(out, 284 + 8 * i, sections[i].second.size(), 8);
    }
    std::string header(12, '\0');
    PutBE(header, 0, sections[i].first, 2);
    PutBE(header, 4, sections[i].second.size(), 8);
    out += header + sections[i].second;
  }
  if (cover_trailing) out += trailing;
  PutBE(out, 544, CrcOf(out), 4);
  if (!cover_trailing) out += trailing;
  return out;
}

std::string Extend(std::string_view measured) {
  auto d = crypto::Sha384Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(measured.data()), measured.size()));
  return HexEncode(std::string_view(
      reinterpret_cast<const char*>(TPMExtend(d).data()), 48));
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Result<Info> ParseBytes(std::string_view image) {
  ViewReader reader(image);
  return Parse(reader);
}

const std::string kK = std::string(70000, 'k') + "K";
const std::string kC = "console=ttyS0";
const std::string kR1 = std::string(140000, '1');
const std::string kR2 = "ramdisk two";
const std::string kR3 = std::string(65536, '3');

TEST(Parse, AnImageWithoutSections) {
  auto info = ParseBytes(Image({}));
  ASSERT_TRUE(info) << info.error().Text();
  const std::string nothing =
      "21b9efbc184807662e966d34f390821309eeac6802309798826296bf3e8bec7c10edb309"
      "48c90ba67310f7b964fc500a";
  EXPECT_EQ(info->measurements,
            (std::map<std::string, std::string>{
                {"PCR0", nothing}, {"PCR1", nothing}, {"PCR2", nothing}}));
  EXPECT_EQ(info->version, 4);
  EXPECT_EQ(info->arch, "x86_64");
  EXPECT_TRUE(info->crc_valid);
  EXPECT_FALSE(info->is_signed);
  EXPECT_TRUE(info->sections.empty());
}

TEST(Parse, MeasuresTheSectionsInFileOrder) {
  struct Case {
    const char* name;
    Sections sections;
    std::string pcr0, pcr1, pcr2;
  } cases[] = {
      {"K C R1 R2 R3",
       {{kKernel, kK}, {kCmdline, kC}, {kRamdisk, kR1}, {kRamdisk, kR2}, {kRamdisk, kR3}},
       kK + kC + kR1 + kR2 + kR3, kK + kC + kR1, kR2 + kR3},
      {"R1 K R2 C, unknown and metadata unmeasured",
       {{kRamdisk, kR1}, {9, "x"}, {kKernel, kK}, {kRamdisk, kR2}, {kMetadata, "{}"},
        {kCmdline, kC}},
       kR1 + kK + kR2 + kC, kR1 + kK + kC, kR2},
      {"only later ramdisks differ", {{kRamdisk, ""}, {kRamdisk, kR3}}, kR3, "", kR3},
  };
  for (const Case& c : cases) {
    auto info = ParseBytes(Image(c.sections));
    ASSERT_TRUE(info) << c.name << ": " << info.error().Text();
    EXPECT_EQ(info->measurements.at("PCR0"), Extend(c.pcr0)) << c.name;
    EXPECT_EQ(info->measurements.at("PCR1"), Extend(c.pcr1)) << c.name;
    EXPECT_EQ(info->measurements.at("PCR2"), Extend(c.pcr2)) << c.name;
    EXPECT_TRUE(info->crc_valid) << c.name;
    ASSERT_EQ(info->sections.size(), c.sections.size()) << c.name;
  }
  auto info = ParseBytes(Image(cases[1].sections));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sections[1].type, "Unknown(9)");
  EXPECT_EQ(info->sections[0].type, "Ramdisk");
  EXPECT_EQ(info->sections[0].size, kR1.size());
  EXPECT_EQ(info->metadata, "{}");
}

TEST(Parse, HeaderFieldsCountsAndTrailingBytes) {
  Sections many(32, {kCmdline, "c"});
  EXPECT_TRUE(ParseBytes(Image(many)));
  many.push_back({kCmdline, "c"});
  auto too_many = ParseBytes(Image(many));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "too many sections: 33 (max 32)");

  EXPECT_EQ(ParseBytes(Image({}, "", false, 0x0001))->arch, "aarch64");
  EXPECT_EQ(ParseBytes(Image({}, "", false, 0xFFFE))->arch, "x86_64");

  Sections one{{kKernel, kK}};
  EXPECT_FALSE(ParseBytes(Image(one, std::string(100, 't')))->crc_valid);
  EXPECT_TRUE(ParseBytes(Image(one, std::string(100, 't'), true))->crc_valid);
  std::string damaged = Image(one);
  damaged[600] ^= 1;
  EXPECT_FALSE(ParseBytes(damaged)->crc_valid);

  // Two metadata sections: the last one is kept.
  auto meta = ParseBytes(Image({{kMetadata, "first"}, {kMetadata, "second"}}));
  EXPECT_EQ(meta->metadata, "second");
}

TEST(Parse, RefusesShortAndForeignInput) {
  std::string image = Image({{kKernel, kK}, {kCmdline, kC}});
  std::string elf = image;
  elf.replace(0, 4, "\x7f" "ELF");
  struct Case {
    const char* name;
    std::string input, error;
  } cases[] = {
      {"empty", "", "read header: EOF"},
      {"547 bytes", image.substr(0, 547), "read header: unexpected EOF"},
      {"ELF", elf, "invalid magic: 7f454c46 (expected .eif)"},
      {"section header cut", image.substr(0, 548 + 12 + kK.size() + 5),
       "section 1 header: unexpected EOF"},
      {"section header missing", image.substr(0, 548 + 12 + kK.size()),
       "section 1 header: EOF"},
      {"section data cut", image.substr(0, 548 + 12 + 70000),
       "section 0 data: unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto info = ParseBytes(c.input);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().Text(), c.error) << c.name;
  }
}

// A declared size no image holds must not size a buffer: the parse fails on
// the data that is there (AddressSanitizer would report the allocation).
TEST(Parse, AHugeDeclaredSignatureFailsOnTheBytesThatAreThere) {
  std::string image = Image({{kSignature, "abc"}});
  PutBE(image, 548 + 4, (uint64_t{1} << 63) - 1, 8);
  auto info = ParseBytes(image);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "section 0 data: unexpected EOF");
  PutBE(image, 548 + 4, ~uint64_t{0}, 8);
  EXPECT_EQ(ParseBytes(image).error().Text(), "section 0 data: unexpected EOF");
}

// A temporary folder with a P-384 key and a self-signed certificate.
class Signed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qo-eif-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new fs::path(pattern);
    std::string at = dir_->string();
    std::string command =
        "cd '" + at +
        "' && openssl ecparam -name secp384r1 -genkey -noout -out k.pem && "
        "openssl req -x509 -new -key k.pem -subj /CN=enclave -days 2 -out c.pem && "
        "openssl x509 -in c.pem -outform DER -out c.der";
    ASSERT_EQ(system(command.c_str()), 0);
    pem_ = new std::string(Read("c.pem"));
    der_ = new std::string(Read("c.der"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete pem_;
    delete der_;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(*dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string Section(std::string_view certificate) {
    auto section = BuildSignatureSection(std::string(96, 's'), certificate,
                                         std::string(48, 'p'));
    EXPECT_TRUE(section);
    return section.value_or("");
  }
  static std::string Sign(std::string_view image, std::string_view section) {
    StringWriter out;
    auto status = AttachSignature(image, out, section);
    EXPECT_TRUE(status) << status.error().Text();
    return out.str();
  }

  static fs::path* dir_;
  static std::string* pem_;
  static std::string* der_;
};
fs::path* Signed::dir_ = nullptr;
std::string* Signed::pem_ = nullptr;
std::string* Signed::der_ = nullptr;

TEST_F(Signed, TheSignedCopyMeasuresAsTheImageAndNamesTheCertificate) {
  std::string image = Image({{kKernel, kK}, {kCmdline, kC}, {kRamdisk, kR1}, {kRamdisk, kR2}},
                            std::string(100, 't'));
  auto before = ParseBytes(image);
  ASSERT_TRUE(before);
  ASSERT_TRUE(CheckAttachable(image));
  std::string section = Section(*pem_);
  std::string signed_image = Sign(image, section);
  auto after = ParseBytes(signed_image);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->is_signed);
  EXPECT_TRUE(after->crc_valid);
  EXPECT_EQ(after->sig_data, section);
  ASSERT_EQ(after->sections.size(), 5u);
  EXPECT_EQ(after->sections[4].type, "Signature");
  for (const char* pcr : {"PCR0", "PCR1", "PCR2"}) {
    EXPECT_EQ(after->measurements.at(pcr), before->measurements.at(pcr)) << pcr;
  }
  EXPECT_EQ(after->measurements.at("PCR8"), Extend(*der_));
  ASSERT_NE(after->signing_cert, nullptr);
  // The trailing bytes are gone; the sections before are byte for byte.
  EXPECT_EQ(signed_image.substr(548, image.size() - 100 - 548),
            image.substr(548, image.size() - 100 - 548));
  EXPECT_EQ(signed_image.size(), image.size() - 100 + 12 + section.size());

  // Signed again with another certificate's section: still five sections,
  // the old signature gone.
  std::string other = Section("-----BEGIN X-----\nAAAA\n-----END X-----\n");
  auto again = ParseBytes(Sign(signed_image, other));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sections.size(), 5u);
  EXPECT_EQ(again->sig_data, other);
  EXPECT_EQ(again->measurements.at("PCR0"), before->measurements.at("PCR0"));
  EXPECT_EQ(again->measurements.at("PCR8"), Extend(std::string(3, '\0')));
  EXPECT_EQ(again->signing_cert, nullptr);
}

// The tables of an image as the format defines them, read from its bytes.
void ExpectTablesRight(const std::string& image, size_t count) {
  ASSERT_EQ(static_cast<uint8_t>(image[26]) * 256 + static_cast<uint8_t>(image[27]), count);
  auto be = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(image[at + i]);
    return v;
  };
  uint64_t offset = 548;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(be(28 + 8 * i), offset) << "entry " << i;
    uint64_t size = be(offset + 4);
    EXPECT_EQ(be(284 + 8 * i), size) << "entry " << i;
    offset += 12 + size;
  }
  EXPECT_EQ(offset, image.size());
}

TEST_F(Signed, AMiddleSignatureMovesToTheEndWithEveryEntryRewritten) {
  std::string old_section = Section(*pem_) + "old";
  std::string image = Image(
      {{kKernel, kK}, {kSignature, old_section}, {kCmdline, kC}, {kRamdisk, kR1}, {kRamdisk, kR2}});
  std::string section = Section(*pem_);
  std::string signed_image = Sign(image, section);
  auto info = ParseBytes(signed_image);
  ASSERT_TRUE(info);
  std::vector<std::string> types;
  for (const auto& s : info->sections) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<std::string>{"Kernel", "Cmdline", "Ramdisk", "Ramdisk",
                                             "Signature"}));
  EXPECT_EQ(info->sig_data, section);
  EXPECT_TRUE(info->crc_valid);
  ExpectTablesRight(signed_image, 5);
  ExpectTablesRight(Sign(Image({{kKernel, kK}, {kCmdline, kC}}), section), 3);
}

TEST_F(Signed, SectionCountsAndRoom) {
  std::string section = Section(*pem_);
  Sections sections(31, {kRamdisk, "r"});
  auto info = ParseBytes(Sign(Image(sections), section));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sections.size(), 32u);
  sections.push_back({kRamdisk, "r"});
  std::string full = Image(sections);
  EXPECT_EQ(CheckAttachable(full).error().Text(), "no room for additional section: 32/32");
  StringWriter out;
  EXPECT_FALSE(AttachSignature(full, out, section));
  EXPECT_EQ(out.str(), "");
  // 32 sections of which one is a signature: replaced, still 32.
  sections.back() = {kSignature, "old"};
  info = ParseBytes(Sign(Image(sections), section));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sections.size(), 32u);
  EXPECT_EQ(info->sig_data, section);
}

TEST(AttachSignature, RefusesWhatItCannotWalk) {
  std::string good = Image({{kKernel, kK}, {kCmdline, kC}, {kRamdisk, kR1}});
  std::string bad_magic = good;
  bad_magic[1] = 'E';
  std::string header_missing = Image({});
  PutBE(header_missing, 26, 1, 2);
  std::string header_cut = header_missing + std::string(11, '\0');
  std::string data_past = good.substr(0, good.size() - 1);
  std::string size_overflow = good;
  PutBE(size_overflow, 548 + 4, ~uint64_t{0} - 5, 8);
  std::string many = good;
  PutBE(many, 26, 33, 2);
  struct Case {
    const char* name;
    std::string image, error;
  } cases[] = {
      {"547 bytes", good.substr(0, 547), "input too small: 547 bytes"},
      {"magic", bad_magic, "invalid EIF magic"},
      {"no section header", header_missing, "section 0 header out of bounds"},
      {"cut section header", header_cut, "section 0 header out of bounds"},
      {"data past the end", data_past, "section 2 data out of bounds"},
      {"size that wraps", size_overflow, "section 0 data out of bounds"},
      {"33 sections", many, "too many sections: 33 (max 32)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAttachable(c.image).error().Text(), c.error) << c.name;
    StringWriter out;
    auto status = AttachSignature(c.image, out, "section");
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Text(), c.error) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST_F(Signed, CertificatesThatDoNotDecodeLeavePCR8Absent) {
  auto section_of = [](std::string_view key1, std::string_view value1,
                       std::string_view key2 = "", std::string_view value2 = "") {
    std::string out;
    cbor::Head(out, cbor::kArray, 1);
    cbor::Head(out, cbor::kMap, key2.empty() ? 1 : 2);
    cbor::Text(out, key1);
    out += value1;
    if (!key2.empty()) {
      cbor::Text(out, key2);
      out += value2;
    }
    return out;
  };
  auto array = [](std::string_view bytes) {
    std::string out;
    cbor::Uint8Array(out, bytes);
    return out;
  };
  auto byte_string = [](std::string_view bytes) {
    std::string out;
    cbor::Bytes(out, bytes);
    return out;
  };
  // Each byte written as itself + 256: read back as the low byte.
  std::string wide;
  cbor::Head(wide, cbor::kArray, pem_->size());
  for (char c : *pem_) cbor::Head(wide, cbor::kUnsigned, 256 + static_cast<uint8_t>(c));
  std::string nested(100000, '\x81');
  nested += '\x00';
  const std::string pcr8 = Extend(*der_);

  struct Case {
    const char* name;
    std::string sig_data;
    std::string pcr8;  // empty: absent
    bool cert;
  } cases[] = {
      {"array", section_of("signing_certificate", array(*pem_)), pcr8, true},
      {"byte string", section_of("signing_certificate", byte_string(*pem_)), pcr8, true},
      {"items above 255", section_of("signing_certificate", wide), pcr8, true},
      {"other keys first",
       section_of("signature", array("cose"), "signing_certificate", array(*pem_)), pcr8,
       true},
      {"skipped nested value",
       section_of("x", "\x82\xa1\x01\x82\x40\x60\xc1\x00"sv, "signing_certificate",
                  array(*pem_)),
       pcr8, true},
      {"text before the PEM",
       section_of("signing_certificate", array("Subject: x\n" + *pem_)), pcr8, true},
      {"not PEM", section_of("signing_certificate", array(*der_)), "", false},
      {"PEM of no certificate",
       section_of("signing_certificate", array("-----BEGIN KEY-----\nAQID\n-----END KEY-----\n")),
       Extend("\x01\x02\x03"), false},
      {"no certificate member", section_of("signature", array("x")), "", false},
      {"item above 65,535",
       section_of("signing_certificate", "\x81\x1a\x00\x01\x00\x00"sv), "", false},
      {"empty array", "\x80", "", false},
      {"not an array", "\xa0", "", false},
      {"indefinite", "\x9f\xa0\xff", "", false},
      {"100,000 nested arrays", nested, "", false},
      {"deeply nested skipped value", section_of("x", nested), "", false},
      {"declared count far too large", "\x9b\xff\xff\xff\xff\xff\xff\xff\xff", "", false},
      {"map count far too large", "\x81\xbb\x7f\xff\xff\xff\xff\xff\xff\xff", "", false},
  };
  for (const Case& c : cases) {
    auto info = ParseBytes(Image({{kKernel, kK}, {kSignature, c.sig_data}}));
    ASSERT_TRUE(info) << c.name;
    EXPECT_TRUE(info->is_signed) << c.name;
    if (c.pcr8.empty()) {
      EXPECT_FALSE(info->measurements.contains("PCR8")) << c.name;
    } else {
      EXPECT_EQ(info->measurements["PCR8"], c.pcr8) << c.name;
    }
    EXPECT_EQ(info->signing_cert != nullptr, c.cert) << c.name;
  }
}

TEST_F(Signed, TheSectionIsCanonicalCBORThatOutsideDecodersRead) {
  for (size_t size : {95u, 97u, 0u}) {
    auto section = BuildSignatureSection(std::string(size, 's'), *pem_, std::string(48, 'p'));
    ASSERT_FALSE(section);
    EXPECT_EQ(section.error().Text(),
              "raw signature must be 96 bytes (r||s), got " + std::to_string(size));
  }
  std::string pcr0;
  for (int i = 0; i < 48; ++i) pcr0.push_back(static_cast<char>(i * 5));
  std::string rs;
  for (int i = 0; i < 96; ++i) rs.push_back(static_cast<char>(255 - i));
  auto section = BuildSignatureSection(rs, *pem_, pcr0);
  ASSERT_TRUE(section);
  auto entry = cbor::ReadFirstSignatureEntry(*section);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->signing_certificate, *pem_);
  auto tbs = SigningPreHash(pcr0);
  ASSERT_TRUE(tbs);
  // python's cbor2 reads the section and the COSE_Sign1 in it, and finds
  // the Sig_structure's payload and r||s there.
  std::string path = (*dir_ / "section.cbor").string();
  std::ofstream(path, std::ios::binary).write(section->data(), section->size());
  std::string tbs_path = (*dir_ / "tbs.cbor").string();
  std::ofstream(tbs_path, std::ios::binary).write(tbs->data(), tbs->size());
  std::string script =
      "import cbor2,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "v=cbor2.loads(d)\n"
      "assert cbor2.dumps(v)==d\n"
      "assert isinstance(v,list) and len(v)==1\n"
      "e=v[0]\n"
      "assert list(e.keys())==['signing_certificate','signature'], e.keys()\n"
      "assert all(isinstance(x,int) and 0<=x<=255 for x in e['signature'])\n"
      "assert bytes(e['signing_certificate'])==open(sys.argv[3],'rb').read()\n"
      "s=cbor2.loads(bytes(e['signature']))\n"
      "assert not isinstance(s,cbor2.CBORTag)\n"
      "p,u,payload,sig=s\n"
      "assert p==bytes.fromhex('a1013822') and u=={}\n"
      "assert sig==bytes(255-i for i in range(96))\n"
      "assert cbor2.loads(payload)=={'register_index':0,'register_value':"
      "[i*5 for i in range(48)]}\n"
      "assert len(payload)==82+sum(1 for i in range(48) if i*5>=24)\n"
      "assert cbor2.dumps(['Signature1',p,b'',payload])==open(sys.argv[2],'rb').read()\n";
  std::string command = "/usr/bin/python3 -c \"" + script + "\" '" + path + "' '" +
                        tbs_path + "' '" + (*dir_ / "c.pem").string() + "'";
  EXPECT_EQ(system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace qo::eif
