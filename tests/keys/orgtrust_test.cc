// The org trust chain: the anchor, self-delegations, verifications, bundles,
// reception key sets and the sealed org trust key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/reception.h"
#include "keys/orgtrust/sealed_key.h"
#include "keys/support/hybrid_support.h"
#include "keys/support/keymodel_support.h"

namespace qo::orgtrust {
namespace {

namespace ht = hybridkeyset::testing;
namespace kt = keys::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace keysv1 = ::quellora::keys::v1;

// Looks at the string's bytes without copying them, so the string has to outlive the view.
// Protobuf bytes fields are strings, whereas the key set functions take views.
ByteView V(const std::string& s) { return hybridkeyset::View(s); }
// The opposite direction makes a copy, so the result may outlive the bytes it came from.
std::string S(ByteView b) { return std::string(hybridkeyset::AsString(b)); }

// A test device: its key members, a signer over them and the identity derived from the signer's
// key set. The vertex is passed where a check needs the identity itself, the sum where an edge or
// a lookup refers to it.
struct Device {
  std::vector<ht::Member> members;
  hybridkeyset::Signer signer;
  Identity identity;
};

// Each call must give a device with different keys, because the tests use a second one as the
// stranger. A failure is recorded with EXPECT, as ASSERT can't be used in a function that returns
// a value.
Device MakeDevice() {
  Device d;
  d.members = ht::DeviceMembers();
  d.signer = ht::DefaultSigner(d.members);
  auto id = KeysetIdentity(d.signer.hybrid_key_set);
  EXPECT_TRUE(id) << id.error().Text();
  d.identity = *id;
  return d;
}

// The private half of an org trust key carries the public half's header.
hksv1::HybridKeySetWithDetachedKeys PrivateHalf(
    const std::vector<ht::Member>& members) {
  hksv1::HybridKeySetWithDetachedKeys priv = ht::PrivateSet(members);
  priv.set_hybrid_key_set(ht::PublicSet(members).hybrid_key_set());
  return priv;
}

// A fixed time makes the lifetimes predictable. The nanosecond part is there so that a test can
// see it survive into the edge.
const Time kNow = Time(std::chrono::seconds(1'700'000'000)) +
                  std::chrono::nanoseconds(123456789);

// The org trust key is made once and shared by the tests of this suite. Tests that need an altered
// key copy it first, since a change through these pointers would leak into the tests that run
// later.
class OrgTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both halves are built from this one list, so it has to exist first. Two separate lists would
    // give halves that don't match.
    org_ = new std::vector<ht::Member>(ht::OrgTrustMembers());
    pub_ = new hksv1::HybridKeySetWithDetachedKeys(ht::PublicSet(*org_));
    priv_ = new hksv1::HybridKeySetWithDetachedKeys(PrivateHalf(*org_));
  }
  static void TearDownTestSuite() {
    delete org_;
    delete pub_;
    delete priv_;
  }
  // On failure this records the error and returns empty bytes, so the caller goes on and a later
  // comparison fails as well.
  Bytes AnchorSum() {
    auto id = AnchorIdentity(*pub_);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? id->sum : Bytes();
  }
  // Has the org trust key vouch for a subject, given by its sum, and an optional user id. A failed
  // build is recorded and yields an empty edge.
  dgv1::DelegationEdge OrgVerification(const Bytes& subject,
                                       const std::string& user) {
    auto edge = BuildOrgTrustVerification(*pub_, *priv_, {subject, user}, kNow);
    EXPECT_TRUE(edge) << edge.error().Text();
    return edge ? *edge : dgv1::DelegationEdge();
  }

  static std::vector<ht::Member>* org_;
  static hksv1::HybridKeySetWithDetachedKeys* pub_;
  static hksv1::HybridKeySetWithDetachedKeys* priv_;
};
std::vector<ht::Member>* OrgTrustTest::org_;
hksv1::HybridKeySetWithDetachedKeys* OrgTrustTest::pub_;
hksv1::HybridKeySetWithDetachedKeys* OrgTrustTest::priv_;

TEST_F(OrgTrustTest, AnchorAndKeyPair) {
  EXPECT_TRUE(ValidateKey(*pub_));
  Status pair = CheckKeyPair(*pub_, *priv_);
  EXPECT_TRUE(pair) << pair.error().Text();

  // The identity is computed twice because it must depend on the key set alone: the vertex and the
  // sum come out the same each time.
  auto a = AnchorIdentity(*pub_);
  auto b = AnchorIdentity(*pub_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sum.size(), 65u);
  EXPECT_EQ(a->sum[0], 0x0D);
  EXPECT_EQ(a->vertex, b->vertex);
  EXPECT_EQ(a->sum, b->sum);

  // One changed header byte: a mismatch before any signing.
  hksv1::HybridKeySetWithDetachedKeys changed = *priv_;
  (*changed.mutable_hybrid_key_set())[5] ^= 1;
  // The expected text here is the bare sentinel. The case below matches the same sentinel but adds
  // a colon and a detail, so the two kinds of mismatch can be told apart.
  pair = CheckKeyPair(*pub_, changed);
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().Text(), kErrOrgTrustKeyMismatch.text());

  // The right header with another ML-DSA-44 private key.
  std::vector<ht::Member> other = *org_;
  // Index 2 is the ML-DSA-44 member, the last of the trio. The header of the real key is put back
  // afterwards, so the headers agree and the mismatch lies in the key material.
  other[2].key = kt::MakeMlDsa(crypto::mldsa::Params::kMlDsa44);
  hksv1::HybridKeySetWithDetachedKeys other_priv = ht::PrivateSet(other);
  other_priv.set_hybrid_key_set(pub_->hybrid_key_set());
  pair = CheckKeyPair(*pub_, other_priv);
  ASSERT_FALSE(pair);
  EXPECT_TRUE(Is(pair.error(), kErrOrgTrustKeyMismatch));
  EXPECT_THAT(pair.error().Text(), StartsWith(std::string(
                                       kErrOrgTrustKeyMismatch.text()) + ": "));
}

// An anchor must be exactly P-256, Ed25519 and ML-DSA-44, in that order. After the two-key device
// set, each row spoils one property of the valid key and expects the full text for it.
TEST_F(OrgTrustTest, AnchorShapes) {
  auto device = ht::PublicSet(ht::DeviceMembers());
  auto id = AnchorIdentity(device);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(),
            "orgtrust: invalid anchor: keyset is not the P-256, Ed25519 and "
            "ML-DSA-44 signing trio: 2 keys");
  // The error from AnchorIdentity matches both the outer sentinel and the one for the wrong shape.
  // ValidateKey, used in the loop below, reports the second directly.
  EXPECT_TRUE(Is(id.error(), kErrInvalidAnchor));
  EXPECT_TRUE(Is(id.error(), kErrNotOrgTrustKey));

  auto header = hybridkeyset::ParseHeader(V(pub_->hybrid_key_set()));
  ASSERT_TRUE(header);
  // The header is stored as encoded bytes inside the key set, so a change means parsing, editing
  // and encoding it again. The detached keys stay as they were.
  auto with_header = [&](const hksv1::HybridKeySet& h) {
    hksv1::HybridKeySetWithDetachedKeys k = *pub_;
    k.set_hybrid_key_set(h.SerializeAsString());
    return k;
  };
  struct Case {
    std::string name;
    hksv1::HybridKeySetWithDetachedKeys keyset;
    std::string want;
  };
  std::vector<Case> cases;
  {
    hksv1::HybridKeySet h = *header;
    // The three algorithms are still present, so this row fails on their order alone.
    h.mutable_keys()->SwapElements(0, 1);
    cases.push_back({"order", with_header(h), ": unexpected algorithms"});
  }
  {
    hksv1::HybridKeySet h = *header;
    h.mutable_keys(0)->mutable_public_key_spec()->mutable_signature()->set_ecdsa(
        keysv1::ECDSA_NIST_P384);
    cases.push_back({"p384", with_header(h), ": unexpected algorithms"});
  }
  {
    hksv1::HybridKeySet h = *header;
    h.mutable_keys(1)->set_hash(std::string(64, 'h'));
    cases.push_back({"hash", with_header(h), ": key 1 hash is 64 bytes"});
  }
  {
    hksv1::HybridKeySetWithDetachedKeys k = *pub_;
    // The keys stay in place and only their numbers are exchanged. Entry 1 now claims index 2, and
    // the check stops there.
    k.mutable_keys(1)->set_index(2);
    k.mutable_keys(2)->set_index(1);
    cases.push_back({"indexes", k, ": detached key 1 has index 2"});
  }
  {
    hksv1::HybridKeySetWithDetachedKeys k = *pub_;
    *k.add_keys() = k.keys(0);
    cases.push_back({"four keys", k, ": 4 detached keys"});
  }
  for (const Case& c : cases) {
    Status valid = ValidateKey(c.keyset);
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(valid.error().Text(),
              std::string(kErrNotOrgTrustKey.text()) + c.want)
        << c.name;
    EXPECT_TRUE(Is(valid.error(), kErrNotOrgTrustKey));
  }
}

// A device signs a statement about itself, naming its own sum as the subject and optionally a
// user. The check needs the device's vertex, and it returns the user id and sum only when the
// signature, shape and issuer all fit.
TEST_F(OrgTrustTest, SelfDelegations) {
  Device d = MakeDevice();
  auto edge = BuildSelfDelegation(d.signer, d.identity.sum, "user-1", kNow);
  ASSERT_TRUE(edge) << edge.error().Text();
  auto checked = CheckSelfDelegation(d.identity.vertex, &*edge);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(checked->user_id, "user-1");
  EXPECT_EQ(checked->sum, d.identity.sum);

  otv1::DeviceIdentity identity;
  // The same edge, carried inside a device identity next to the vertex. The result must match the
  // direct check.
  identity.set_identity(S(d.identity.vertex));
  *identity.mutable_self_delegation() = *edge;
  auto via_device = CheckDeviceIdentity(&identity);
  ASSERT_TRUE(via_device);
  EXPECT_EQ(via_device->user_id, "user-1");

  // An empty user id is allowed and comes back empty, so callers must be ready for a valid
  // delegation that names no user.
  auto bare = BuildSelfDelegation(d.signer, d.identity.sum, "", kNow);
  ASSERT_TRUE(bare);
  checked = CheckSelfDelegation(d.identity.vertex, &*bare);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(checked->user_id, "");

  // A changed authenticated byte, an unauthenticated attribute, another
  // device's identity.
  dgv1::DelegationEdge tampered = *edge;
  (*tampered.mutable_authenticated())[3] ^= 1;
  // The changed byte lies in the signed part. The error keeps its cause, so it matches both the
  // outer sentinel and the one for a bad signature.
  checked = CheckSelfDelegation(d.identity.vertex, &tampered);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), kErrInvalidSelfDelegation));
  EXPECT_TRUE(Is(checked.error(), kErrBadSignature));
  EXPECT_THAT(checked.error().Text(),
              StartsWith("orgtrust: invalid self-delegation: orgtrust: "
                         "verification signature does not verify: "));

  // The signature does not cover this attribute and would still verify. The step is therefore
  // refused for its shape, which keeps unsigned data from travelling along with a valid edge.
  dgv1::DelegationEdge extra = *edge;
  extra.add_unauthenticated_attributes()->set_name("x");
  checked = CheckSelfDelegation(d.identity.vertex, &extra);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), kErrMalformedStep));

  Device other = MakeDevice();
  checked = CheckSelfDelegation(other.identity.vertex, &*edge);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), kErrWrongIssuer));
  EXPECT_TRUE(Is(checked.error(), kErrInvalidSelfDelegation));

  // A null identity is an ordinary refusal, so callers need no check of their own before this
  // call.
  EXPECT_FALSE(CheckDeviceIdentity(nullptr));
  auto no_identity = CheckIdentitySignature({}, hksv1::Signature(), {});
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().Text(), "no identity");
}

// Follows one verification from building to checking, then breaks one link at a time: the subject,
// the issuer identity, the signature and the signer.
TEST_F(OrgTrustTest, VerificationsAndOneStepBundles) {
  Device d = MakeDevice();
  dgv1::DelegationEdge edge = OrgVerification(d.identity.sum, "alice");
  EXPECT_EQ(edge.issuer_node_sum(), S(AnchorSum()));
  dgv1::DelegationEdge::Authenticated auth;
  ASSERT_TRUE(auth.ParseFromString(edge.authenticated()));
  ASSERT_EQ(auth.attributes_size(), 2);
  EXPECT_EQ(auth.attributes(0).name(), "qo.orgtrust");
  EXPECT_EQ(auth.attributes(1).name(), "qo.orgtrust.uid");
  // The start of the lifetime lies 900 seconds before the time passed in: 1,700,000,000 becomes
  // 1,699,999,100, with the nanoseconds kept. No end is set, as a verification with one is
  // refused.
  EXPECT_EQ(auth.lifetime_info().not_before().seconds(), 1'700'000'000 - 900);
  EXPECT_EQ(auth.lifetime_info().not_before().nanos(), 123456789);
  EXPECT_FALSE(auth.lifetime_info().has_not_after());
  EXPECT_EQ(auth.nonce().size(), 4u);

  // The sum passed last is the device the caller expects. A valid bundle for another device fails
  // on it, as the next case shows.
  auto standing =
      Verify(*pub_, StepsFromBundle(RecipientBundle(edge)), d.identity.sum);
  ASSERT_TRUE(standing) << standing.error().Text();
  EXPECT_EQ(standing->user_id, "alice");

  Device other = MakeDevice();
  standing =
      Verify(*pub_, StepsFromBundle(RecipientBundle(edge)), other.identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_TRUE(Is(standing.error(), kErrWrongSubject));

  // An issuer identity on the org trust step.
  std::vector<Step> steps = StepsFromBundle(RecipientBundle(edge));
  // The issuer of this step is the anchor, which the caller already holds as the org's public key.
  // An identity supplied by the bundle is refused even when the rest of the step is good.
  steps[0].issuer_identity = d.identity.vertex;
  standing = Verify(*pub_, steps, d.identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_EQ(standing.error().Text(),
            "verification 1 of 1: orgtrust: malformed verification step: "
            "issuer identity on the org trust step");

  // The subject may not be the issuer; a second signature is refused.
  auto self = BuildOrgTrustVerification(*pub_, *priv_, {AnchorSum(), ""}, kNow);
  ASSERT_FALSE(self);
  EXPECT_TRUE(Is(self.error(), kErrInvalidVerification));
  // The edge already has a signature, and that is the error reported, although the one offered
  // here is empty.
  auto again = AttachSignature(edge, *pub_, hksv1::Signature());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "orgtrust: invalid verification input: already signed");

  // A signature by another key set.
  auto unsigned_edge = UnsignedVerification(AnchorSum(), {d.identity.sum, ""}, kNow);
  ASSERT_TRUE(unsigned_edge);
  // This is the path for signing elsewhere: build the unsigned edge, sign its authenticated bytes
  // as they stand, then attach the result. Attaching verifies against the given key set, so a
  // signature from the device's keys is refused at that point.
  auto foreign = d.signer.SignToProto(crypto::SystemRandom(),
                                      V(unsigned_edge->authenticated()));
  ASSERT_TRUE(foreign);
  auto attached = AttachSignature(*unsigned_edge, *pub_, *foreign);
  ASSERT_FALSE(attached);
  EXPECT_TRUE(Is(attached.error(), kErrBadSignature));

  // A verification signed by a device key that is no member of the anchor.
  auto device_issued =
      BuildDeviceVerification(d.signer, d.identity.sum, {other.identity.sum, "bob"}, kNow);
  ASSERT_TRUE(device_issued) << device_issued.error().Text();
  standing = Verify(*pub_, StepsFromBundle(RecipientBundle(*device_issued)),
                    other.identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_TRUE(Is(standing.error(), kErrWrongIssuer));
}

// Steps run from the device in question up to the anchor: step 0 is about devices[0], and the last
// one is signed by the org trust key. Each device except the first vouches for the one before it.
TEST_F(OrgTrustTest, ChainsOfSixteenStepsPassAndSeventeenAreRefused) {
  std::vector<Device> devices;
  for (int i = 0; i < 16; ++i) devices.push_back(MakeDevice());
  // Step 16 by the org trust key; step k by the device that step k + 1
  // verified.
  std::vector<Step> steps(16);
  steps[15].verification = OrgVerification(devices[15].identity.sum, "u15");
  // For k = 14, devices[15] signs a statement about devices[14], and its vertex goes into the step
  // so that the signature can be checked. That vertex must belong to the subject of step 15, which
  // ties the two steps together.
  for (int k = 14; k >= 0; --k) {
    auto edge = BuildDeviceVerification(
        devices[k + 1].signer, devices[k + 1].identity.sum,
        {devices[k].identity.sum, "u" + std::to_string(k)}, kNow);
    ASSERT_TRUE(edge) << edge.error().Text();
    steps[k].verification = *edge;
    steps[k].issuer_identity = devices[k + 1].identity.vertex;
  }
  auto standing = Verify(*pub_, steps, devices[0].identity.sum);
  ASSERT_TRUE(standing) << standing.error().Text();
  EXPECT_EQ(standing->user_id, "u0");

  // Without its first step, the bundle names the verifying device's user.
  std::vector<Step> rest(steps.begin() + 1, steps.end());
  standing = Verify(*pub_, rest, devices[1].identity.sum);
  ASSERT_TRUE(standing) << standing.error().Text();
  EXPECT_EQ(standing->user_id, "u1");

  // Repeating the first step makes 17 and also repeats its subject. The expected text shows that
  // the length is checked before that.
  std::vector<Step> long_bundle = steps;
  long_bundle.insert(long_bundle.begin(), steps[0]);
  standing = Verify(*pub_, long_bundle, devices[0].identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_TRUE(Is(standing.error(), kErrBundleTooLong));
  EXPECT_EQ(standing.error().Text(), kErrBundleTooLong.text());
  standing = Verify(*pub_, {}, devices[0].identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_TRUE(Is(standing.error(), kErrEmptyBundle));

  // A step issued by a device other than the subject above it.
  std::vector<Step> wrong(steps.begin() + 13, steps.end());
  // These are steps 13 to 15. The first was signed by devices[14], but the identity now says
  // devices[5], which is not the subject of the step that follows it in the vector.
  wrong[0].issuer_identity = devices[5].identity.vertex;
  standing = Verify(*pub_, wrong, devices[13].identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_EQ(standing.error().Text(),
            "verification 1 of 3: orgtrust: wrong verification issuer: issuer "
            "identity is not the subject of the verification above");

  // A subject that repeats further down.
  auto loop = BuildDeviceVerification(
      devices[14].signer, devices[14].identity.sum,
      {devices[15].identity.sum, ""}, kNow);
  ASSERT_TRUE(loop);
  // Devices 15 and 14 vouch for each other, and the org trust key vouches for 15. Each issuer fits
  // the step above it, so what fails is the subject of the first step, which appears again in the
  // last.
  std::vector<Step> repeat = {Step{*loop, devices[14].identity.vertex},
                              steps[14], steps[15]};
  standing = Verify(*pub_, repeat, devices[15].identity.sum);
  ASSERT_FALSE(standing);
  EXPECT_EQ(standing.error().Text(),
            "verification 1 of 3: orgtrust: malformed verification step: "
            "subject is the anchor or repeats");
  EXPECT_TRUE(Is(standing.error(), kErrMalformedStep));
}

TEST(OrgTrustClaims, AttributesAndLifetimes) {
  // Builds the signed part of an edge without a signature, since ParseClaims works on the parsed
  // message and looks at the attributes alone.
  auto auth_with = [](std::vector<std::pair<std::string, dgv1::Value>> attrs) {
    dgv1::DelegationEdge::Authenticated auth;
    auth.set_subject_node_sum("s");
    for (auto& [name, value] : attrs) {
      auto* a = auth.add_attributes();
      a->set_name(name);
      *a->mutable_value() = value;
    }
    return auth;
  };
  dgv1::Value null_v;
  null_v.set_nullv(google::protobuf::NULL_VALUE);
  dgv1::Value str_v;
  str_v.set_stringv("carol");
  dgv1::Value empty_str;
  empty_str.set_stringv("");
  struct Case {
    std::string name;
    dgv1::DelegationEdge::Authenticated auth;
    std::string want;  // empty: passes
  };
  // The marker must appear exactly once and be null. The user id may be absent but not empty, and
  // an unknown name is refused instead of skipped, so a new attribute would not be accepted by
  // this code unnoticed.
  const std::vector<Case> cases = {
      {"marker only", auth_with({{"qo.orgtrust", null_v}}), ""},
      {"no marker", auth_with({{"qo.orgtrust.uid", str_v}}),
       ": want qo.orgtrust exactly once"},
      {"twice", auth_with({{"qo.orgtrust", null_v}, {"qo.orgtrust", null_v}}),
       ": want qo.orgtrust exactly once"},
      {"marker string", auth_with({{"qo.orgtrust", str_v}}),
       ": qo.orgtrust is not null"},
      {"empty uid",
       auth_with({{"qo.orgtrust", null_v}, {"qo.orgtrust.uid", empty_str}}),
       ": empty or non-string user id"},
      {"other", auth_with({{"qo.orgtrust", null_v}, {"x", str_v}}),
       ": unexpected attribute"},
  };
  for (const Case& c : cases) {
    auto claims = ParseClaims(c.auth);
    if (c.want.empty()) {
      ASSERT_TRUE(claims) << c.name;
      EXPECT_EQ(claims->user_id, "");
      continue;
    }
    ASSERT_FALSE(claims) << c.name;
    EXPECT_EQ(claims.error().Text(),
              std::string(kErrInvalidAttributes.text()) + c.want)
        << c.name;
  }

  dgv1::LifetimeInfo li;
  // A missing lifetime and one without a start are both refused.
  EXPECT_FALSE(CheckLifetimeShape(nullptr));
  EXPECT_FALSE(CheckLifetimeShape(&li));
  // 253402300799 is the last second of the year 9999, the upper end of a protobuf timestamp. One
  // more second makes the value invalid.
  li.mutable_not_before()->set_seconds(253402300799 + 1);
  auto bad = CheckLifetimeShape(&li);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(),
              StartsWith("orgtrust: invalid verification lifetime: not before: "));
  li.mutable_not_before()->set_seconds(4'000'000'000);  // the future is fine
  EXPECT_TRUE(CheckLifetimeShape(&li));
  // The end also lies before the start here, but the text shows that having an end at all is the
  // reason for the refusal.
  li.mutable_not_after()->set_seconds(1);
  bad = CheckLifetimeShape(&li);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "orgtrust: invalid verification lifetime: a "
                                "verification has no not-after");
}

// Covers the whole exchange: a requester signs a fresh reception key set for one org, the org
// trust key is sealed to it, and the requester opens it with the private half kept back from the
// offer.
TEST_F(OrgTrustTest, ReceptionKeysetsAndSealedKeys) {
  Device requester = MakeDevice();
  const std::string org = "qor:org:1";
  auto reception = NewEphemeralReceptionKeyset(requester.signer, org);
  ASSERT_TRUE(reception) << reception.error().Text();
  auto sum = CheckEphemeralReceptionKeyset(requester.identity.vertex,
                                           &reception->offer, org);
  ASSERT_TRUE(sum) << sum.error().Text();
  EXPECT_EQ(*sum, requester.identity.sum);

  // The org is part of the signed statement, so an offer made for one org does not verify for
  // another. An empty org has its own error.
  auto other_org = CheckEphemeralReceptionKeyset(requester.identity.vertex,
                                                 &reception->offer, "qor:org:2");
  ASSERT_FALSE(other_org);
  EXPECT_TRUE(Is(other_org.error(), kErrEphemeralReceptionKeysetNotSigned));
  EXPECT_TRUE(Is(CheckEphemeralReceptionKeyset(requester.identity.vertex,
                                               &reception->offer, "")
                     .error(),
                 kErrNoOrgURI));
  // Replaces one detached key and leaves the header alone. The signature covers the header and
  // still fits, so the swap has to be caught by comparing the key with the header, as the second
  // sentinel confirms.
  otv1::EphemeralReceptionKeyset swapped = reception->offer;
  auto fresh = hybridies::GenerateGenericInMemoryExchangeKeyset();
  ASSERT_TRUE(fresh);
  *swapped.mutable_keyset()->mutable_keys(1) = fresh->public_half.keys(1);
  auto detached = CheckEphemeralReceptionKeyset(requester.identity.vertex,
                                                &swapped, org);
  ASSERT_FALSE(detached);
  EXPECT_TRUE(Is(detached.error(), kErrEphemeralReceptionKeysetNotSigned));
  EXPECT_TRUE(Is(detached.error(), hybridkeyset::kErrAttachedKeyMismatch));

  // Seal and open.
  auto sealed = SealKey(requester.identity.vertex, &reception->offer, *pub_,
                        *priv_, org, "req-1");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  auto opened = OpenKey(reception->private_half, &*sealed, *pub_, org,
                        requester.identity.sum, "req-1");
  ASSERT_TRUE(opened) << opened.error().Text();
  // The private key sets are compared in their deterministic encoding, so the same content gives
  // the same bytes.
  EXPECT_EQ(*EncodeDeterministic(*opened), *EncodeDeterministic(*priv_));

  Device other = MakeDevice();
  struct Case {
    std::string name, org, request;
    Bytes subject;
  };
  // The request, org and subject are each changed in turn while the other two stay right. Opening
  // must fail each time, so all three are bound to the sealed key.
  for (const Case& c : std::vector<Case>{
           {"request", org, "req-2", requester.identity.sum},
           {"org", "qor:org:2", "req-1", requester.identity.sum},
           {"device", org, "req-1", other.identity.sum}}) {
    auto wrong = OpenKey(reception->private_half, &*sealed, *pub_, c.org,
                         c.subject, c.request);
    ASSERT_FALSE(wrong) << c.name;
    EXPECT_TRUE(Is(wrong.error(), kErrSealedKeyDoesNotOpen)) << c.name;
  }
  // Sums are 65 bytes long. One of 64 is reported by its size, not as a general failure to open.
  auto short_sum = OpenKey(reception->private_half, &*sealed, *pub_, org,
                           Bytes(64, 1), "req-1");
  ASSERT_FALSE(short_sum);
  EXPECT_EQ(short_sum.error().Text(),
            "orgtrust: sealed key does not open: subject sum is 64 bytes");
  auto no_org = OpenKey(reception->private_half, &*sealed, *pub_, "",
                        requester.identity.sum, "req-1");
  ASSERT_FALSE(no_org);
  EXPECT_TRUE(Is(no_org.error(), kErrSealedKeyDoesNotOpen));
  EXPECT_TRUE(Is(no_org.error(), kErrNoOrgURI));

  // Sealing refuses a reception set of another org and a foreign key.
  auto foreign_org = SealKey(requester.identity.vertex, &reception->offer,
                             *pub_, *priv_, "qor:org:2", "req-1");
  ASSERT_FALSE(foreign_org);
  EXPECT_TRUE(Is(foreign_org.error(), kErrEphemeralReceptionKeysetNotSigned));
  // A complete second trio with its own header. It is a good org trust key in itself but does not
  // belong to the public half given, so sealing stops before handing it over.
  std::vector<ht::Member> other_members = ht::OrgTrustMembers();
  auto foreign_key = SealKey(requester.identity.vertex, &reception->offer,
                             *pub_, ht::PrivateSet(other_members), org, "req-1");
  ASSERT_FALSE(foreign_key);
  EXPECT_TRUE(Is(foreign_key.error(), kErrOrgTrustKeyMismatch));
}

// Rebuilds the additional data by hand: the label, then the anchor sum, org, subject sum and
// request id, each behind a four-byte big-endian length. 0x41 is the 65 bytes of a sum. The
// lengths keep fields from running together, since org "ab" with request "c" would otherwise
// resemble other splits.
TEST_F(OrgTrustTest, SealedKeyAdditionalData) {
  Device requester = MakeDevice();
  auto aad = SealedKeyAAD(*pub_, "o", requester.identity.sum, "r");
  ASSERT_TRUE(aad) << aad.error().Text();
  Bytes want(kSealedKeyLabel.begin(), kSealedKeyLabel.end());
  Bytes anchor = AnchorSum();
  want.insert(want.end(), {0, 0, 0, 0x41});
  want.insert(want.end(), anchor.begin(), anchor.end());
  want.insert(want.end(), {0, 0, 0, 1, 'o', 0, 0, 0, 0x41});
  want.insert(want.end(), requester.identity.sum.begin(),
              requester.identity.sum.end());
  want.insert(want.end(), {0, 0, 0, 1, 'r'});
  EXPECT_EQ(*aad, want);
  auto no_request = SealedKeyAAD(*pub_, "o", requester.identity.sum, "");
  ASSERT_FALSE(no_request);
  EXPECT_EQ(no_request.error().Text(),
            "orgtrust: sealed key does not open: no request id");

  // The reception statement of a one-byte org.
  hksv1::HybridKeySetWithDetachedKeys keyset;
  // The header need not parse here, as the statement copies its bytes unchanged. It comes last and
  // has no length in front of it, unlike the org.
  keyset.set_hybrid_key_set("HDR");
  Bytes statement = EphemeralReceptionKeysetMessage(&keyset, "o");
  Bytes expected(kReceptionKeysetLabel.begin(), kReceptionKeysetLabel.end());
  expected.insert(expected.end(), {0, 0, 0, 1, 'o', 'H', 'D', 'R'});
  EXPECT_EQ(statement, expected);
  // The recipient statement has its own label and no org, so a signature over one kind of
  // statement does not fit the other.
  Bytes recipient = RecipientKeysetMessage(&keyset);
  Bytes expected_recipient(kRecipientKeysetLabel.begin(),
                           kRecipientKeysetLabel.end());
  expected_recipient.insert(expected_recipient.end(), {'H', 'D', 'R'});
  EXPECT_EQ(recipient, expected_recipient);
}

TEST_F(OrgTrustTest, ReceptionKeysetsNeedAnMlKemKey) {
  // A correctly signed reception set of X448 alone: sealing the org trust key
  // to it would rest on a classical exchange only.
  Device requester = MakeDevice();
  const std::string org = "qor:org:1";
  std::vector<keysv1::SerializedKey> keys = {
      ht::PublicKey(kt::SpecX448(), kt::MakeX448())};
  auto x448_only = hybridkeyset::New(keys);
  ASSERT_TRUE(x448_only);
  otv1::EphemeralReceptionKeyset offer;
  *offer.mutable_keyset() = x448_only->keyset;
  // The signature is made properly over the real statement, which leaves the missing ML-KEM key as
  // the reason for the refusal.
  auto sig = requester.signer.SignToProto(
      crypto::SystemRandom(),
      EphemeralReceptionKeysetMessage(&x448_only->keyset, org));
  ASSERT_TRUE(sig);
  *offer.mutable_signature() = *sig;
  auto sealed =
      SealKey(requester.identity.vertex, &offer, *pub_, *priv_, org, "req-1");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(Is(sealed.error(), kErrReceptionKeysetNotPostQuantum));

  // Signing the same X448 set as a recipient device succeeds, so the ML-KEM rule belongs to
  // sealing and not to this call. The result has no bundle yet. A key set with nothing in it is
  // refused.
  auto recipient = SignRecipientDevice(requester.identity.vertex,
                                       requester.signer, &offer.keyset());
  ASSERT_TRUE(recipient) << recipient.error().Text();
  EXPECT_FALSE(recipient->has_bundle());
  hksv1::HybridKeySetWithDetachedKeys empty;
  EXPECT_TRUE(Is(SignRecipientDevice(requester.identity.vertex,
                                     requester.signer, &empty)
                     .error(),
                 kErrNoRecipientKeyset));
}

}  // namespace
}  // namespace qo::orgtrust
