// The local work of enclave image signing on one image, one mode a run, so
// that bench/eif.sh times each under /usr/bin/time beside its peers:
//   qo_eif_bench idle           nothing (the binary's own peak RSS)
//   qo_eif_bench parse IMAGE    Parse streamed from the file
//   qo_eif_bench sign IMAGE     the image read once, parsed, a signature
//                               section attached as pieces, and the pieces
//                               parsed again (no vault, no writing)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/io.h"
#include "base/read_whole.h"
#include "base/view_reader.h"
#include "eif/attach.h"
#include "eif/eif.h"
#include "eif/signing.h"

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "qo_eif_bench: %s\n", what.c_str());
  return 1;
}

// The pieces one after another.
class PiecesReader : public qo::Reader {
 public:
  explicit PiecesReader(std::vector<std::string_view> pieces) : pieces_(std::move(pieces)) {}
  qo::Result<size_t> Read(std::span<char> buffer) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return size_t{0};
    size_t n = std::min(buffer.size(), pieces_[next_].size());
    std::memcpy(buffer.data(), pieces_[next_].data(), n);
    pieces_[next_].remove_prefix(n);
    return n;
  }

 private:
  std::vector<std::string_view> pieces_;
  size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "idle") return 0;
  if (argc != 3 || (mode != "parse" && mode != "sign")) {
    return Die("usage: qo_eif_bench idle | parse IMAGE | sign IMAGE");
  }
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Die(std::string("open: ") + std::strerror(errno));
  qo::FdReader file(fd);
  if (mode == "parse") {
    auto info = qo::eif::Parse(file);
    if (!info) return Die(info.error().Text());
    std::printf("PCR0 %s\n", info->measurements["PCR0"].c_str());
    return 0;
  }
  close(fd);
  auto read = qo::ReadWholeFile(argv[2], "opening", "reading");
  if (!read) return Die(read.error().Text());
  std::string image = std::move(*read);
  qo::ViewReader reader(image);
  auto info = qo::eif::Parse(reader);
  if (!info) return Die(info.error().Text());
  auto pcr0 = qo::HexDecode(info->measurements["PCR0"]);
  auto section = qo::eif::BuildSignatureSection(std::string(96, 's'), "certificate", *pcr0);
  auto pieces = qo::eif::PlanAttachment(image, *section);
  if (!pieces) return Die(pieces.error().Text());
  PiecesReader again(pieces->All());
  auto signed_info = qo::eif::Parse(again);
  if (!signed_info || !signed_info->crc_valid ||
      signed_info->measurements["PCR0"] != info->measurements["PCR0"]) {
    return Die("the signed pieces do not measure as the image");
  }
  std::printf("PCR0 %s\n", info->measurements["PCR0"].c_str());
  return 0;
}
