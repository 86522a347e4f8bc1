// RFC 3161 time stamps: a token asked for over one signature value, its reply
// and token checked (imprint, nonce, signer, chain at the token's time), and
// the token kept exactly as received.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "applesign/chain.h"
#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"

namespace qo::applesign {

struct Token {
  // The token's ContentInfo in DER.
  std::string content_info;
  // The TSTInfo's genTime, whole seconds since 1970.
  int64_t gen_time = 0;
};

// Replies that are not plain DER are converted and decoded one at a time.
std::mutex& BerMu();

// The reply limit: a longer reply is refused without being decoded.
inline constexpr size_t kMaxTimestampReply = 1048576;

// Asks the authority at `url` for a token over `signature`, checks it against
// the request and the anchors (`anchors`: trusted roots), and returns it.
Result<Token> Timestamp(const Context& ctx, http::RequestSender& client, std::string_view url,
                        std::string_view signature, const Chain& anchors);

// Checks a token over `signature` and gives its time.
Result<int64_t> VerifyToken(std::string_view content_info, std::string_view signature,
                            const Chain& anchors);

// The TimeStampReq over `signature`'s SHA-256 with this nonce (big-endian
// magnitude).
std::string TimestampRequest(std::string_view signature, std::string_view nonce);

// The decoded parts of a TimeStampResp that the checks use.
struct TimestampReply {
  int64_t status = 0;
  std::vector<std::string> status_strings;
  std::string fail_info_bits;  // "0"/"1" digits, first bit first; empty when absent
  bool has_token = false;
  std::string token;  // the ContentInfo element
};
// Decodes a reply: strict DER, else BER converted to DER under BerMu().
Result<TimestampReply> ParseResponse(std::string_view reply);

// The HTTP status text of a code: "503 Service Unavailable".
std::string StatusText(int status);

}  // namespace qo::applesign
