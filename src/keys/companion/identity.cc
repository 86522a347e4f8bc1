#include "keys/companion/identity.h"

#include <exception>
#include <string>

#include "keys/delegationgraph/identity.h"
#include "quellora/delegationgraph/v1/identity_vertex.pb.h"

namespace qo::companion {

namespace {

Status Encode(const google::protobuf::MessageLite& message, std::string* out) {
  bool encoded = false;
  try {
    encoded = message.SerializeToString(out);
  } catch (const std::exception&) {
    encoded = false;
  }
  if (!encoded) return Fail(Error::New("proto: encoding failed"));
  return Ok();
}

}  // namespace

Result<GenerateIdentityOutput> GenerateIdentity(
    const ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys& keyset) {
  std::string keyset_bytes;
  QO_TRY(Encode(keyset, &keyset_bytes));
  ::quellora::delegationgraph::v1::IdentityVertex vertex;
  auto* attribute = vertex.add_attributes();
  attribute->set_name(std::string(delegationgraph::kAttrHybridKeySet));
  attribute->mutable_value()->set_bytesv(std::move(keyset_bytes));
  std::string vertex_bytes;
  QO_TRY(Encode(vertex, &vertex_bytes));
  GenerateIdentityOutput out;
  out.id.assign(vertex_bytes.begin(), vertex_bytes.end());
  out.identifier = delegationgraph::IdentityHashSHA3512(out.id);
  return out;
}

}  // namespace qo::companion
