#include "engine/release.h"

#include <openssl/crypto.h>

#include <climits>

#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"

namespace qo::engine {
namespace {

namespace threshold = ::quellora::enclaveservices::threshold::v2;

Error DecodeError(Error cause) {
  return Wrap(std::move(cause), "decoding the released secret");
}

// Wipes a message's secret bytes when it goes.
struct WipeValue {
  threshold::ReleaseResult* release;
  ~WipeValue() {
    std::string* value = release->mutable_value();
    if (!value->empty()) OPENSSL_cleanse(value->data(), value->size());
  }
};

}  // namespace

Result<std::string> DecodeReleasedSecret(std::string_view plaintext) {
  if (plaintext.empty()) {
    return Fail(DecodeError(Error::New("the release is empty")));
  }
  threshold::ReleaseResult release;
  WipeValue wipe{&release};
  if (plaintext.size() > static_cast<size_t>(INT_MAX) ||
      !release.ParseFromArray(plaintext.data(),
                              static_cast<int>(plaintext.size()))) {
    return Fail(DecodeError(
        Error::New("the bytes are not an encoded " + release.GetTypeName())));
  }
  if (release.value().empty()) {
    bool known = release.revision() != 0 || release.has_last_vote_time();
    if (!known && !release.GetReflection()->GetUnknownFields(release).empty()) {
      return Fail(
          DecodeError(Error::New("the release holds only unknown fields")));
    }
    return Fail(DecodeError(Error::From(kErrNoReleasedValue)));
  }
  std::string secret;
  secret.swap(*release.mutable_value());
  return secret;
}

}  // namespace qo::engine
