#include "openpgpkit/pgp/literal_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "openpgpkit/pgp/buffers.h"
#include "openpgpkit/pgp/packets.h"

namespace qo::openpgpkit::pgp {

namespace {

constexpr size_t kInflateStep = size_t{1} << 16;

}  // namespace

// One level of packets: the content, or the content of a compressed packet.
// It frames packets exactly as PacketReader does and stops at the first
// Literal Data or Compressed Data packet.
class LiteralStream::Framer {
 public:
  // Both out of line, where Inflater is whole.
  Framer(LiteralStream& owner, int depth);
  ~Framer();

  bool Feed(std::string_view data);
  // The end of this level's octets: whether the literal data is whole.
  bool Finish();
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kTag, kOldLength, kNewLength, kBody, kDone };

  bool StartBody(uint64_t length, bool partial);
  bool Body(std::string_view bytes);
  bool EndPacket();

  LiteralStream& owner_;
  const int depth_;
  State state_ = State::kTag;
  uint8_t tag_ = 0;
  std::string length_;      // the length octets read so far
  size_t length_need_ = 0;  // kOldLength: how many
  bool first_chunk_ = true;
  bool partial_ = false;
  bool indeterminate_ = false;
  uint64_t left_ = 0;       // octets left in the current chunk
  // Literal Data: the header (format, name length, name, date) so far.
  std::string literal_header_;
  bool literal_data_ = false;
  // Compressed Data: its algorithm octet seen, and the decompressor.
  bool algorithm_seen_ = false;
  std::unique_ptr<Inflater> inflater_;
};

// A raw deflate or zlib stream inflated as its octets arrive, its output
// framed as the next level. It keeps inflating after that level's literal
// data is whole, as the ordinary reading inflates the whole packet, so the
// same streams fail and the same octets count against the budget.
class LiteralStream::Inflater {
 public:
  Inflater(LiteralStream& owner, int depth) : owner_(owner), inner_(owner, depth) {}
  ~Inflater() {
    if (started_) inflateEnd(&z_);
  }

  bool Start(bool zlib_header) {
    z_ = z_stream{};
    if (inflateInit2(&z_, zlib_header ? 15 : -15) != Z_OK) return false;
    started_ = true;
    buffer_.resize(kInflateStep);
    return true;
  }

  bool Feed(std::string_view in) {
    while (!in.empty() && !ended_) {
      size_t n = std::min<size_t>(in.size(), UINT_MAX);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
      while (!ended_) {
        int rc = 0;
        size_t produced = 0;
        if (!Step(&rc, &produced)) return false;
        if (z_.avail_in == 0 && produced < buffer_.size()) break;
        if (rc == Z_BUF_ERROR && produced == 0) break;
      }
    }
    return true;
  }

  // The end of the packet's octets: the rest of the stream, then whether
  // the next level's literal data is whole.
  bool Finish() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    while (!ended_) {
      int rc = 0;
      size_t produced = 0;
      if (!Step(&rc, &produced)) return false;
      // A stream cut short without its end keeps what it produced.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    return inner_.Finish();
  }

 private:
  bool Step(int* rc, size_t* produced) {
    // Near the budget the ordinary reading decides, with its own message.
    if (owner_.budget_.limit - owner_.budget_.used < 2 * kInflateStep) return false;
    z_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
    z_.avail_out = static_cast<uInt>(buffer_.size());
    *rc = inflate(&z_, Z_NO_FLUSH);
    *produced = buffer_.size() - z_.avail_out;
    owner_.budget_.used += *produced;
    if (*rc != Z_OK && *rc != Z_BUF_ERROR && *rc != Z_STREAM_END) return false;
    if (*rc == Z_STREAM_END) ended_ = true;
    return inner_.Feed(std::string_view(buffer_.data(), *produced));
  }

  LiteralStream& owner_;
  Framer inner_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  SecureString buffer_;
};

LiteralStream::Framer::Framer(LiteralStream& owner, int depth)
    : owner_(owner), depth_(depth) {}
LiteralStream::Framer::~Framer() = default;

bool LiteralStream::Framer::Feed(std::string_view data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kDone:
        return true;  // what follows is not read, as the ordinary reading does
      case State::kTag: {
        auto first = static_cast<uint8_t>(data[0]);
        data.remove_prefix(1);
        if ((first & 0x80) == 0) return false;
        length_.clear();
        first_chunk_ = true;
        indeterminate_ = false;
        literal_header_.clear();
        literal_data_ = false;
        algorithm_seen_ = false;
        if ((first & 0x40) == 0) {
          tag_ = (first >> 2) & 0x0F;
          switch (first & 3) {
            case 0: length_need_ = 1; break;
            case 1: length_need_ = 2; break;
            case 2: length_need_ = 4; break;
            default:  // the packet runs to the end of this level
              indeterminate_ = true;
              if (!StartBody(0, false)) return false;
              continue;
          }
          state_ = State::kOldLength;
        } else {
          tag_ = first & 0x3F;
          state_ = State::kNewLength;
        }
        break;
      }
      case State::kOldLength: {
        length_.push_back(data[0]);
        data.remove_prefix(1);
        if (length_.size() < length_need_) break;
        uint64_t length = 0;
        for (char c : length_) length = (length << 8) | static_cast<uint8_t>(c);
        if (!StartBody(length, false)) return false;
        break;
      }
      case State::kNewLength: {
        length_.push_back(data[0]);
        data.remove_prefix(1);
        auto l = static_cast<uint8_t>(length_[0]);
        uint64_t length = 0;
        bool partial = false;
        if (l < 192) {
          length = l;
        } else if (l < 224) {
          if (length_.size() < 2) break;
          length = (static_cast<uint64_t>(l - 192) << 8) + static_cast<uint8_t>(length_[1]) + 192;
        } else if (l == 255) {
          if (length_.size() < 5) break;
          for (size_t i = 1; i < 5; ++i) length = (length << 8) | static_cast<uint8_t>(length_[i]);
        } else {
          length = uint64_t{1} << (l & 0x1F);
          partial = true;
        }
        if (first_chunk_ && partial && length < 512) return false;
        if (!StartBody(length, partial)) return false;
        break;
      }
      case State::kBody: {
        std::string_view bytes = data;
        if (!indeterminate_) bytes = bytes.substr(0, std::min<uint64_t>(left_, bytes.size()));
        data.remove_prefix(bytes.size());
        if (!indeterminate_) left_ -= bytes.size();
        if (!Body(bytes)) return false;
        if (!indeterminate_ && left_ == 0) {
          if (partial_) {
            length_.clear();
            state_ = State::kNewLength;
          } else if (!EndPacket()) {
            return false;
          }
        }
        break;
      }
    }
  }
  return true;
}

bool LiteralStream::Framer::StartBody(uint64_t length, bool partial) {
  first_chunk_ = false;
  partial_ = partial;
  left_ = length;
  state_ = State::kBody;
  if (!indeterminate_ && !partial && length == 0) return EndPacket();
  return true;
}

bool LiteralStream::Framer::Body(std::string_view bytes) {
  if (tag_ == kTagLiteral) {
    // Format octet, name length, name, date: the first two octets, then
    // the rest that the name length gives.
    while (!literal_data_ && !bytes.empty()) {
      size_t whole = literal_header_.size() < 2
                         ? 2
                         : 6 + static_cast<size_t>(static_cast<uint8_t>(literal_header_[1]));
      size_t take = std::min(bytes.size(), whole - literal_header_.size());
      literal_header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      literal_data_ = literal_header_.size() >= 2 &&
                      literal_header_.size() ==
                          6 + static_cast<size_t>(static_cast<uint8_t>(literal_header_[1]));
    }
    if (!literal_data_) return true;
    owner_.out_.append(bytes);
    return true;
  }
  if (tag_ == kTagCompressed) {
    if (!algorithm_seen_) {
      if (bytes.empty()) return true;
      auto algorithm = static_cast<uint8_t>(bytes[0]);
      bytes.remove_prefix(1);
      algorithm_seen_ = true;
      // Nested layers and the other algorithms take the ordinary road.
      if (depth_ > 0 || (algorithm != kCompressZIP && algorithm != kCompressZLIB)) {
        return false;
      }
      inflater_ = std::make_unique<Inflater>(owner_, depth_ + 1);
      if (!inflater_->Start(algorithm == kCompressZLIB)) return false;
    }
    return inflater_->Feed(bytes);
  }
  return true;  // any other packet is passed over
}

bool LiteralStream::Framer::EndPacket() {
  if (tag_ == kTagLiteral) {
    if (!literal_data_) return false;
    state_ = State::kDone;
    return true;
  }
  if (tag_ == kTagCompressed) {
    if (!algorithm_seen_ || !inflater_->Finish()) return false;
    state_ = State::kDone;
    return true;
  }
  state_ = State::kTag;
  return true;
}

bool LiteralStream::Framer::Finish() {
  if (state_ == State::kBody && indeterminate_ && !EndPacket()) return false;
  return state_ == State::kDone;
}

LiteralStream::LiteralStream(size_t expected, size_t budget)
    : outer_(std::make_unique<Framer>(*this, 0)), budget_{.limit = budget} {
  out_.reserve(expected);
  AdviseHugePages(out_.data(), out_.capacity());
}

LiteralStream::~LiteralStream() = default;

bool LiteralStream::Feed(std::string_view data) {
  if (gave_up_) return false;
  if (!outer_->Feed(data)) gave_up_ = true;
  return !gave_up_;
}

std::optional<SecureString> LiteralStream::Finish() {
  if (gave_up_ || !outer_->Finish()) return std::nullopt;
  return std::move(out_);
}

}  // namespace qo::openpgpkit::pgp
