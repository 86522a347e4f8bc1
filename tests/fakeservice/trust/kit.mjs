// The org trust statements in JavaScript, the server's side of what qo
// makes and checks: hybrid key sets and their key hashes, hybrid
// signatures under the diversity policy, identity vertices and sums,
// delegation edges (verifications and self-delegations), verification
// bundles, reception key sets, hybrid IES and the sealed org trust key.
//
//   const kit = trustKit(fake.registry);
//   kit.verifyBundle(anchor, kit.stepsFromBundle(bundle), deviceSum)
//
// Messages are @bufbuild/protobuf v2 messages of the given registry; every
// message the statements hash, sign or store is encoded with fields in
// number order (what toBinary does), the deterministic encoding.
// Failures are TrustError values whose `sentinels` name the error values
// they wrap ("ErrBadSignature", ...), so checks can test for a cause.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { sha3_512 } from "@noble/hashes/sha3.js";

import {
  be32, concat, decapsulateOne, defaultSignerOpts, encapsulateOne, equalBytes, family, kHashes,
  keyHash, keyHashId, kindOf, kSpec, newExchangeKey, newSigningKey, randomBytes, signingKeyOf, utf8,
  verifyMember,
} from "./keys.mjs";
import { sixWords } from "./words.mjs";

export { equalBytes, sixWords };

// Error values and their texts.
export const kErrors = {
  ErrAttachedKeyMismatch: "hybridkeyset: attached key does not match its header",
  ErrInsufficientDiversity: "hybrid signature lacks algorithm diversity",
  ErrNotOrgTrustKey: "keyset is not the P-256, Ed25519 and ML-DSA-44 signing trio",
  ErrInvalidAnchor: "orgtrust: invalid anchor",
  ErrOrgTrustKeyMismatch: "orgtrust: private org trust key does not match the public one",
  ErrInvalidVerification: "orgtrust: invalid verification input",
  ErrInvalidSelfDelegation: "orgtrust: invalid self-delegation",
  ErrBadSignature: "orgtrust: verification signature does not verify",
  ErrMalformedStep: "orgtrust: malformed verification step",
  ErrWrongIssuer: "orgtrust: wrong verification issuer",
  ErrInvalidAttributes: "orgtrust: invalid verification attributes",
  ErrEmptyBundle: "orgtrust: empty verification bundle",
  ErrBundleTooLong: "orgtrust: verification bundle too long",
  ErrWrongSubject: "orgtrust: verification subject is not the device",
  ErrInvalidLifetime: "orgtrust: invalid verification lifetime",
  ErrNoOrgURI: "orgtrust: no org uri",
  ErrNoEphemeralReceptionKeyset: "orgtrust: no ephemeral reception keyset",
  ErrEphemeralReceptionKeysetNotSigned: "orgtrust: device identity does not sign its ephemeral reception keyset",
  ErrSealedKeyDoesNotOpen: "orgtrust: sealed key does not open",
};

export class TrustError extends Error {
  constructor(message, sentinels = []) {
    super(message);
    this.sentinels = new Set(sentinels);
  }
  is(name) {
    return this.sentinels.has(name);
  }
}

// "<sentinel>[: detail]" carrying the sentinel and those of `cause`.
function err(name, detail, cause) {
  const text = kErrors[name] + (detail ? `: ${detail}` : "");
  return new TrustError(text, [name, ...(cause?.sentinels ?? [])]);
}
// "<sentinel>: <cause>".
function wrapErr(name, cause) {
  return err(name, cause?.message ?? String(cause), cause);
}
// "<context>: <cause>", the cause's sentinels kept.
function context(text, cause) {
  return new TrustError(`${text}: ${cause?.message ?? String(cause)}`, [...(cause?.sentinels ?? [])]);
}

export const kMaxSteps = 16;
export const kDefaultPolicy = { minFamilies: 2, requirePQ: true };
const kKeyPairProbe = utf8("quellora.orgtrust/key-pair-check/v1");
const kRecipientLabel = utf8("quellora.orgtrust/recipient-keyset/v1");
const kReceptionLabel = utf8("quellora.orgtrust/ephemeral-reception-keyset/v1");
const kSealedKeyLabel = utf8("quellora.orgtrust/sealed-key/v1");

const kits = new WeakMap();

export function trustKit(registry) {
  let kit = kits.get(registry);
  if (!kit) {
    kit = makeKit(registry);
    kits.set(registry, kit);
  }
  return kit;
}

function makeKit(registry) {
  const T = (name) => {
    const t = registry.getMessage(name);
    if (!t) throw new Error(`the schema has no ${name}`);
    return t;
  };
  const hk = (n) => T(`quellora.hybridkeyset.v1.${n}`);
  const dg = (n) => T(`quellora.delegationgraph.v1.${n}`);
  const ot = (n) => T(`quellora.orgtrust.v1.${n}`);
  const S = {
    Spec: T("quellora.keys.v1.Spec"),
    HybridKeySet: hk("HybridKeySet"),
    HKSWDK: hk("HybridKeySetWithDetachedKeys"),
    Signature: hk("Signature"),
    IesCiphertext: hk("IesCiphertext"),
    IdentityVertex: dg("IdentityVertex"),
    DelegationEdge: dg("DelegationEdge"),
    Authenticated: dg("DelegationEdge.Authenticated"),
    DeviceIdentity: ot("DeviceIdentity"),
    VerificationBundle: ot("VerificationBundle"),
    VerificationStep: ot("VerificationStep"),
    EphemeralReceptionKeyset: ot("EphemeralReceptionKeyset"),
    RecipientDevice: ot("RecipientDevice"),
  };
  const make = (schema, init) => create(schema, init);
  const encode = (schema, msg) => toBinary(schema, msg.$typeName ? msg : create(schema, msg));
  const decode = (schema, bytes, what) => {
    try {
      return fromBinary(schema, bytes ?? new Uint8Array());
    } catch (e) {
      throw new TrustError(`decoding ${what ?? schema.typeName}: ${e.message}`);
    }
  };

  // --- hybrid key sets ---

  // A key set of the given serialized keys [{spec (init), data}], in order:
  // {sum, keyset, header}.
  function newKeySet(keys) {
    const header = make(S.HybridKeySet, {
      keys: keys.map(({ spec, data }) => {
        const specMsg = make(S.Spec, spec);
        return { hash: keyHash(kindOf(specMsg), data), publicKeySpec: specMsg };
      }),
    });
    const headerBytes = toBinary(S.HybridKeySet, header);
    const keyset = make(S.HKSWDK, {
      hybridKeySet: headerBytes,
      keys: keys.map(({ data }, index) => ({ index, key: data })),
    });
    return { sum: sha3_512(headerBytes), keyset, header };
  }

  const headerOf = (keyset) => decode(S.HybridKeySet, keyset?.hybridKeySet, "hybrid key set");

  function checkAttachedKeys(keyset) {
    const header = headerOf(keyset);
    const keys = keyset.keys ?? [];
    if (keys.length !== header.keys.length) {
      throw err("ErrAttachedKeyMismatch", `${header.keys.length} keys declared, ${keys.length} attached`);
    }
    header.keys.forEach((info, i) => {
      if (keys[i].index !== i) throw err("ErrAttachedKeyMismatch", `key ${keys[i].index} is attached at index ${i}`);
      if (!equalBytes(keyHash(kindOf(info.publicKeySpec), keys[i].key), info.hash)) {
        throw err("ErrAttachedKeyMismatch", `key ${i}`);
      }
    });
  }

  // A verifier of a public key set with the default options per key: the
  // set's detached keys matched to their header entries by index and hash.
  function prepareVerifier(keyset) {
    const header = headerOf(keyset);
    const slots = new Array(32).fill(null);
    for (const dk of keyset.keys ?? []) {
      if (dk.index > 31) throw new TrustError(`detached key index ${dk.index} is too large`);
      if (dk.index >= header.keys.length) throw new TrustError(`detached key index ${dk.index} is out of bounds`);
      if (slots[dk.index]) throw new TrustError(`detached key index ${dk.index} is already used`);
      const info = header.keys[dk.index];
      const kind = kindOf(info.publicKeySpec);
      if (!keyHashId(kind)) throw new TrustError(`no hash function for public key spec ${kind}`);
      if (!equalBytes(keyHash(kind, dk.key), info.hash)) {
        throw new TrustError("detached key hash does not match provided key hash");
      }
      slots[dk.index] = { kind, data: dk.key, opts: undefined };
    }
    header.keys.forEach((info, i) => {
      let opts;
      try {
        opts = defaultSignerOpts(kindOf(info.publicKeySpec));
      } catch (e) {
        throw new TrustError(`error determining the default configurations: determining options for spec for key @ ${i}: ${e.message}`);
      }
      if (i > 31) throw new TrustError(`verifier config index ${i} is too large`);
      if (!slots[i]) throw new TrustError(`verifier config index ${i} has no detached key`);
      slots[i].opts = opts;
    });
    return { keyset, slots };
  }

  // The bytes one member signs for bit field b over m.
  const memberMessage = (opts, b, m) => (opts ? kHashes[opts](concat(be32(b), m)) : concat(m, be32(b)));

  // The verified keys as a mask.
  function verifyHybrid(verifier, signature, m) {
    const sigs = [...(signature?.signatures ?? [])];
    if (!sigs.length) throw new TrustError("no signatures in hybrid signature");
    const b = signature.keysBitfield >>> 0;
    let mask = 0;
    for (let i = 0; i < 32; i++) {
      if (!((b >>> i) & 1)) continue;
      if (!sigs.length) throw new TrustError("not enough signatures");
      const slot = verifier.slots[i];
      if (!slot) throw new TrustError(`keys bitfield bit ${i} has no verifier`);
      if (slot.opts === undefined) throw new TrustError(`keys bitfield bit ${i} has no verifier config`);
      let ok = false;
      try {
        ok = verifyMember(slot.kind, slot.data, sigs.shift(), memberMessage(slot.opts, b, m));
      } catch (e) {
        throw new TrustError(`failed to verify signature for key ${i}: ${e.message}`);
      }
      if (!ok) throw new TrustError(`failed to verify signature for key ${i}: the ${slot.kind} signature does not verify`);
      mask = (mask | (1 << i)) >>> 0;
    }
    if (!mask) throw new TrustError("no valid signatures found");
    return mask;
  }

  function verifyWithPolicy(verifier, signature, m, policy = kDefaultPolicy) {
    const mask = verifyHybrid(verifier, signature, m);
    if (!policy.minFamilies && !policy.requirePQ) return mask;
    const families = new Set();
    let pq = false;
    for (let i = 0; i < 32; i++) {
      if (!((mask >>> i) & 1)) continue;
      const f = family(verifier.slots[i].kind);
      if (!f) throw err("ErrInsufficientDiversity", `key ${i} has an unknown signature family`);
      families.add(f);
      if (f === 4 || f === 5) pq = true;
    }
    if (families.size < policy.minFamilies) {
      throw err("ErrInsufficientDiversity", `${families.size} distinct families verified, policy requires ${policy.minFamilies}`);
    }
    if (policy.requirePQ && !pq) throw err("ErrInsufficientDiversity", "no post-quantum family verified");
    return mask;
  }

  // Signs m with members [{idx, key (from newSigningKey)}]: a Signature.
  function signHybrid(members, m) {
    let b = 0;
    for (const { idx } of members) if (idx < 32) b = (b | (1 << idx)) >>> 0;
    const parts = new Map();
    for (const { idx, key } of members) {
      parts.set(idx, key.sign(memberMessage(defaultSignerOpts(key.kind), b, m)));
    }
    const signatures = [];
    for (let i = 0; i < 32; i++) if (parts.has(i)) signatures.push(parts.get(i));
    return make(S.Signature, { keysBitfield: b, signatures });
  }

  // --- identities ---

  // The vertex of a public key set and its identity sum.
  function identityOf(keyset) {
    const vertex = toBinary(S.IdentityVertex, make(S.IdentityVertex, {
      attributes: [{ name: "qo.hkswdk", value: { kind: { case: "bytesv", value: toBinary(S.HKSWDK, keyset) } } }],
    }));
    return { vertex, sum: identitySum(vertex) };
  }

  const identitySum = (vertex) => concat(Uint8Array.of(13), sha3_512(vertex));

  function keySetOfVertex(vertexBytes) {
    const vertex = decode(S.IdentityVertex, vertexBytes, "identity");
    const attr = vertex.attributes.find((a) => a.name === "qo.hkswdk");
    if (!attr) throw new TrustError("invalid delegation edge");
    if (attr.value?.kind?.case !== "bytesv") throw new TrustError("invalid hybrid key set attribute");
    return decode(S.HKSWDK, attr.value.kind.value, "hybrid key set with detached keys");
  }

  // A signer: {keyset (public), members, vertex, sum}.
  function signerOf(keyset, members) {
    return { keyset, members, ...identityOf(keyset) };
  }

  // --- org trust keys ---

  // A fresh org trust key: P-256, Ed25519, ML-DSA-44; the private half
  // carries the public half's header bytes.
  function newOrgTrustKey() {
    const keys = ["ecdsa-p256", "ed25519", "mldsa44"].map(newSigningKey);
    const { keyset } = newKeySet(keys.map((k) => ({ spec: kSpec[k.kind], data: k.publicData })));
    const priv = make(S.HKSWDK, {
      hybridKeySet: keyset.hybridKeySet,
      keys: keys.map((k, index) => ({ index, key: k.privateData })),
    });
    const signer = signerOf(keyset, keys.map((key, idx) => ({ idx, key })));
    return { ...signer, pub: keyset, priv, words: sixWords(signer.sum) };
  }

  function validateOrgTrustKey(keyset) {
    const header = headerOf(keyset);
    if (header.keys.length !== 3) throw err("ErrNotOrgTrustKey", `${header.keys.length} keys`);
    const want = ["ecdsa-p256", "ed25519", "mldsa44"];
    header.keys.forEach((info, i) => {
      if (kindOf(info.publicKeySpec) !== want[i]) throw err("ErrNotOrgTrustKey", "unexpected algorithms");
    });
    header.keys.forEach((info, i) => {
      if (info.hash.length !== 32) throw err("ErrNotOrgTrustKey", `key ${i} hash is ${info.hash.length} bytes`);
    });
    const keys = keyset.keys ?? [];
    if (keys.length !== 3) throw err("ErrNotOrgTrustKey", `${keys.length} detached keys`);
    keys.forEach((k, i) => {
      if (k.index !== i) throw err("ErrNotOrgTrustKey", `detached key ${i} has index ${k.index}`);
    });
  }

  // The anchor's vertex and sum (the key set encoded deterministically).
  function anchorIdentity(anchor) {
    try {
      validateOrgTrustKey(anchor);
    } catch (e) {
      throw wrapErr("ErrInvalidAnchor", e);
    }
    return identityOf(anchor);
  }

  // A two-slot key set in the anchor's place (P-256, ML-DSA-44).
  function newInvalidAnchor() {
    const keys = ["ecdsa-p256", "mldsa44"].map(newSigningKey);
    return newKeySet(keys.map((k) => ({ spec: kSpec[k.kind], data: k.publicData }))).keyset;
  }

  // --- devices ---

  // A device as qo makes one: P-256 and ML-DSA-87, with its self-delegation
  // for the user: {keyset, members, vertex, sum, words, selfDelegation, deviceIdentity}.
  function newDevice(userId, now = new Date()) {
    const keys = ["ecdsa-p256", "mldsa87"].map(newSigningKey);
    const { keyset } = newKeySet(keys.map((k) => ({ spec: kSpec[k.kind], data: k.publicData })));
    const device = signerOf(keyset, keys.map((key, idx) => ({ idx, key })));
    const selfDelegation = buildSelfDelegation(device, userId, now);
    return {
      ...device, userId, words: sixWords(device.sum), selfDelegation,
      deviceIdentity: make(S.DeviceIdentity, { identity: device.vertex, selfDelegation }),
    };
  }

  // --- edges ---

  const nullValue = () => ({ kind: { case: "nullv", value: 0 } });
  const uidAttributes = (userId) => (userId ? [{ name: "qo.orgtrust.uid", value: { kind: { case: "stringv", value: userId } } }] : []);
  const notBefore = (now) => {
    const ms = now.getTime() - 900_000;
    const seconds = Math.floor(ms / 1000);
    return { seconds: BigInt(seconds), nanos: (ms - seconds * 1000) * 1_000_000 };
  };

  function unsignedEdge(issuerSum, { attributes, subjectSum, lifetimeInfo }) {
    const auth = make(S.Authenticated, { attributes, subjectNodeSum: subjectSum, lifetimeInfo, nonce: randomBytes(4) });
    return make(S.DelegationEdge, { authenticated: toBinary(S.Authenticated, auth), issuerNodeSum: issuerSum });
  }

  function signEdge(signer, edge) {
    const sig = signHybrid(signer.members, edge.authenticated);
    return make(S.DelegationEdge, {
      authenticated: edge.authenticated, issuerNodeSum: edge.issuerNodeSum, signature: toBinary(S.Signature, sig),
    });
  }

  // A verification of the subject for the user, issued and signed by the
  // signer (an org trust key or a device): options {attributes, lifetimeInfo}
  // replace the standard ones (to forge).
  function buildVerification(signer, { subjectSum, userId }, now = new Date(), options = {}) {
    if (!subjectSum?.length) throw err("ErrInvalidVerification", "empty subject sum");
    if (equalBytes(subjectSum, signer.sum)) throw err("ErrInvalidVerification", "subject is the issuer");
    const edge = unsignedEdge(signer.sum, {
      attributes: options.attributes ?? [{ name: "qo.orgtrust", value: nullValue() }, ...uidAttributes(userId)],
      subjectSum,
      lifetimeInfo: options.lifetimeInfo ?? { notBefore: notBefore(now) },
    });
    return signEdge(signer, edge);
  }

  function buildSelfDelegation(device, userId, now = new Date()) {
    return signEdge(device, unsignedEdge(device.sum, {
      attributes: uidAttributes(userId), subjectSum: device.sum, lifetimeInfo: { notBefore: notBefore(now) },
    }));
  }

  function verifyEdgeSignature(verifier, edge) {
    let sig;
    try {
      sig = fromBinary(S.Signature, edge.signature ?? new Uint8Array());
    } catch (e) {
      throw wrapErr("ErrBadSignature", e);
    }
    try {
      verifyWithPolicy(verifier, sig, edge.authenticated ?? new Uint8Array());
    } catch (e) {
      throw wrapErr("ErrBadSignature", e);
    }
  }

  function checkSignedEdge(verifier, issuerSum, edge) {
    if (!edge) throw err("ErrMalformedStep", "no verification");
    if (!equalBytes(edge.issuerNodeSum, issuerSum)) throw err("ErrWrongIssuer");
    if (edge.unauthenticatedAttributes?.length) throw err("ErrMalformedStep", "unauthenticated attributes");
    verifyEdgeSignature(verifier, edge);
    let auth;
    try {
      auth = fromBinary(S.Authenticated, edge.authenticated);
    } catch (e) {
      throw wrapErr("ErrMalformedStep", e);
    }
    if (!auth.subjectNodeSum?.length) throw err("ErrMalformedStep", "no subject");
    return auth;
  }

  function identityVerifier(vertexBytes) {
    try {
      return prepareVerifier(keySetOfVertex(vertexBytes));
    } catch (e) {
      throw err("ErrMalformedStep", `issuer identity: ${e.message}`, e);
    }
  }

  function parseUid(attrs) {
    if (!attrs.length) return "";
    if (attrs.length === 1 && attrs[0].name === "qo.orgtrust.uid") {
      const v = attrs[0].value?.kind;
      if (v?.case === "stringv" && v.value) return v.value;
      throw err("ErrInvalidAttributes", "empty or non-string user id");
    }
    throw err("ErrInvalidAttributes", "unexpected attribute");
  }

  // {userId, sum} of a device's self-delegation.
  function checkSelfDelegation(vertexBytes, edge) {
    if (!vertexBytes?.length) throw err("ErrInvalidSelfDelegation", "no identity");
    const sum = identitySum(vertexBytes);
    let verifier;
    let auth;
    try {
      verifier = identityVerifier(vertexBytes);
      auth = checkSignedEdge(verifier, sum, edge);
    } catch (e) {
      throw wrapErr("ErrInvalidSelfDelegation", e);
    }
    if (!equalBytes(auth.subjectNodeSum, sum)) throw err("ErrInvalidSelfDelegation", "subject is not the identity");
    try {
      return { userId: parseUid(auth.attributes), sum };
    } catch (e) {
      throw wrapErr("ErrInvalidSelfDelegation", e);
    }
  }

  const checkDeviceIdentity = (di) => checkSelfDelegation(di?.identity, di?.selfDelegation);

  // --- bundles ---

  function parseClaims(auth) {
    let count = 0;
    const kept = [];
    for (const a of auth.attributes) {
      if (a.name === "qo.orgtrust") {
        if (a.value?.kind?.case !== "nullv") throw err("ErrInvalidAttributes", "qo.orgtrust is not null");
        count++;
      } else {
        kept.push(a);
      }
    }
    if (count !== 1) throw err("ErrInvalidAttributes", "want qo.orgtrust exactly once");
    return { subjectSum: auth.subjectNodeSum, userId: parseUid(kept) };
  }

  function checkLifetimeShape(li) {
    if (!li) throw err("ErrInvalidLifetime", "no lifetime");
    const nb = li.notBefore;
    if (!nb) throw err("ErrInvalidLifetime", "not before: no timestamp");
    const s = Number(nb.seconds);
    if (s < -62135596800 || s > 253402300799 || nb.nanos < 0 || nb.nanos > 999_999_999) {
      throw err("ErrInvalidLifetime", "not before: invalid timestamp");
    }
    if (li.notAfter) throw err("ErrInvalidLifetime", "a verification has no not-after");
  }

  function checkStep(edge, issuerSum, verifier) {
    const auth = checkSignedEdge(verifier, issuerSum, edge);
    const claims = parseClaims(auth);
    checkLifetimeShape(auth.lifetimeInfo);
    return claims;
  }

  // Steps [{verification, issuerIdentity}] of a VerificationBundle.
  const stepsFromBundle = (bundle) =>
    (bundle?.steps ?? []).map((s) => ({ verification: s.verification, issuerIdentity: s.issuerIdentity ?? new Uint8Array() }));

  // The standing {userId} of the device that the steps tie to the anchor.
  function verifyBundle(anchor, steps, deviceSum) {
    if (!steps.length) throw err("ErrEmptyBundle");
    if (steps.length > kMaxSteps) throw err("ErrBundleTooLong");
    if (!deviceSum?.length) throw err("ErrWrongSubject", "empty device identity sum");
    const { sum: anchorSum } = anchorIdentity(anchor);
    let anchorVerifier;
    try {
      anchorVerifier = prepareVerifier(anchor);
    } catch (e) {
      throw wrapErr("ErrInvalidAnchor", e);
    }
    const seen = [anchorSum];
    const n = steps.length;
    let above = null;
    for (let k = n; k >= 1; k--) {
      const step = steps[k - 1];
      let claims;
      try {
        if (k === n) {
          if (step.issuerIdentity?.length) throw err("ErrMalformedStep", "issuer identity on the org trust step");
          claims = checkStep(step.verification, anchorSum, anchorVerifier);
        } else {
          const issuerSum = identitySum(step.issuerIdentity ?? new Uint8Array());
          if (!equalBytes(issuerSum, above.subjectSum)) {
            throw err("ErrWrongIssuer", "issuer identity is not the subject of the verification above");
          }
          claims = checkStep(step.verification, issuerSum, identityVerifier(step.issuerIdentity));
        }
      } catch (e) {
        throw context(`verification ${k} of ${n}`, e);
      }
      if (seen.some((s) => equalBytes(s, claims.subjectSum))) {
        throw new TrustError(`verification ${k} of ${n}: ${kErrors.ErrMalformedStep}: subject is the anchor or repeats`, ["ErrMalformedStep"]);
      }
      seen.push(claims.subjectSum);
      above = claims;
    }
    if (!equalBytes(above.subjectSum, deviceSum)) throw err("ErrWrongSubject");
    return { userId: above.userId };
  }

  // A bundle message of steps [{verification, issuerIdentity}].
  const bundleOf = (steps) => make(S.VerificationBundle, {
    steps: steps.map((s) => ({ verification: s.verification, issuerIdentity: s.issuerIdentity ?? new Uint8Array() })),
  });

  // --- recipient and reception key sets ---

  const recipientKeysetMessage = (keyset) => concat(kRecipientLabel, keyset?.hybridKeySet ?? new Uint8Array());
  const receptionKeysetMessage = (keyset, orgURI) => {
    const org = utf8(orgURI);
    return concat(kReceptionLabel, be32(org.length), org, keyset?.hybridKeySet ?? new Uint8Array());
  };

  // The signer's identity sum when `identity` signed `message` under the
  // default policy.
  function checkIdentitySignature(identity, signature, message) {
    if (!identity?.length) throw new TrustError("no identity");
    let verifier;
    try {
      verifier = prepareVerifier(keySetOfVertex(identity));
    } catch (e) {
      throw new TrustError(`signature: getting vertex verifier: ${e.message}`, [...(e.sentinels ?? [])]);
    }
    try {
      verifyWithPolicy(verifier, signature, message);
    } catch (e) {
      throw context("signature", e);
    }
    return identitySum(identity);
  }

  // The requester's sum when its reception key set is signed by it for the
  // org and the attached keys are the ones its header names.
  function checkReceptionKeyset(identity, erk, orgURI) {
    if (!orgURI) throw err("ErrNoOrgURI");
    if (!erk?.keyset?.hybridKeySet?.length) throw err("ErrNoEphemeralReceptionKeyset");
    let sum;
    try {
      sum = checkIdentitySignature(identity, erk.signature, receptionKeysetMessage(erk.keyset, orgURI));
      checkAttachedKeys(erk.keyset);
    } catch (e) {
      throw wrapErr("ErrEphemeralReceptionKeysetNotSigned", e);
    }
    return sum;
  }

  // A recipient device's signature over its recipient key set; the signer's
  // identity sum.
  function checkRecipientDevice(rd) {
    if (!rd?.recipientHkswdk?.hybridKeySet?.length) throw new TrustError("orgtrust: recipient device has no recipient keyset");
    return checkIdentitySignature(rd.identity, rd.recipientHkswdkSignature, recipientKeysetMessage(rd.recipientHkswdk));
  }

  // An exchange key set [X448, ML-KEM-1024]: {pub, priv}.
  function newExchangeKeyset() {
    const keys = ["x448", "mlkem1024"].map(newExchangeKey);
    return {
      pub: newKeySet(keys.map((k) => ({ spec: kSpec[k.kind], data: k.publicData }))).keyset,
      priv: newKeySet(keys.map((k) => ({ spec: kSpec[k.kind], data: k.privateData }))).keyset,
    };
  }

  // A device's reception key set for the org: {erk, priv}.
  function newReceptionKeyset(device, orgURI) {
    const { pub, priv } = newExchangeKeyset();
    const signature = signHybrid(device.members, receptionKeysetMessage(pub, orgURI));
    return { erk: make(S.EphemeralReceptionKeyset, { keyset: pub, signature }), priv };
  }

  // --- hybrid IES ---

  const aes = async (key, usage) =>
    globalThis.crypto.subtle.importKey("raw", key, { name: "AES-GCM" }, false, [usage]);

  // Seals the plaintext to a public exchange key set: an IesCiphertext.
  async function iesEncrypt(keyset, plaintext, aad) {
    const header = headerOf(keyset);
    if (!header.keys.length) throw new TrustError("no keys in hybrid key set");
    if ((keyset.keys ?? []).length < header.keys.length) {
      throw new TrustError(`hybrid key set declares ${header.keys.length} keys but ${keyset.keys.length} are attached`);
    }
    const secrets = [];
    const entries = [];
    header.keys.forEach((info, index) => {
      const { contribution, secret } = encapsulateOne(kindOf(info.publicKeySpec), keyset.keys[index].key);
      secrets.push(secret);
      entries.push({ index, key: contribution });
    });
    const key = sha3_512(concat(...secrets)).subarray(0, 32);
    const nonce = randomBytes(12);
    const sealed = new Uint8Array(await globalThis.crypto.subtle.encrypt(
      { name: "AES-GCM", iv: nonce, additionalData: aad }, await aes(key, "encrypt"), plaintext));
    return make(S.IesCiphertext, {
      symmetricSpec: { union: { case: "aes", value: { blockMode: { mode: { case: "gcm", value: {} } }, length: 2 } } },
      ciphertext: concat(nonce, sealed),
      exchangeCiphertext: { ciphertexts: entries },
    });
  }

  // Opens an IesCiphertext with a private exchange key set.
  async function iesDecrypt(priv, ct, aad) {
    const header = headerOf(priv);
    const entries = ct?.exchangeCiphertext?.ciphertexts ?? [];
    if (entries.length !== header.keys.length) throw new TrustError("exchange: number of ciphertexts does not match number of keys");
    const seen = new Set();
    for (const e of entries) {
      if (e.index >= header.keys.length) throw new TrustError("exchange: index out of bounds");
      if (seen.has(e.index)) throw new TrustError(`exchange: duplicate ciphertext index ${e.index}`);
      seen.add(e.index);
    }
    const privOf = (i) => (priv.keys ?? []).find((k) => k.index === i)?.key;
    const secrets = entries.map((e) => decapsulateOne(kindOf(header.keys[e.index].publicKeySpec), privOf(e.index), e.key));
    const aesSpec = ct.symmetricSpec?.union;
    const length = aesSpec?.case === "aes" ? aesSpec.value.length : -1;
    const keyLength = { 1: 16, 2: 32 }[length];
    if (!keyLength) throw new TrustError(`unsupported AES Key Length ${length}`);
    const key = sha3_512(concat(...secrets)).subarray(0, keyLength);
    if (ct.ciphertext.length < 12) throw new TrustError("ciphertext is shorter than the 12-byte nonce");
    try {
      return new Uint8Array(await globalThis.crypto.subtle.decrypt(
        { name: "AES-GCM", iv: ct.ciphertext.subarray(0, 12), additionalData: aad },
        await aes(key, "decrypt"), ct.ciphertext.subarray(12)));
    } catch {
      throw new TrustError("cipher: message authentication failed");
    }
  }

  // The signer of a private key set (as an org trust key is stored): its
  // public half rebuilt from the private keys.
  function signerOfPrivate(priv) {
    const header = headerOf(priv);
    const members = header.keys.map((info, idx) => {
      const data = (priv.keys ?? []).find((k) => k.index === idx)?.key;
      if (!data) throw new TrustError(`private key ${idx} is missing`);
      return { idx, key: signingKeyOf(kindOf(info.publicKeySpec), data) };
    });
    const pub = make(S.HKSWDK, {
      hybridKeySet: priv.hybridKeySet,
      keys: members.map(({ idx, key }) => ({ index: idx, key: key.publicData })),
    });
    return signerOf(pub, members);
  }

  // Whether a private org trust key set belongs to the anchor: its keys
  // sign a fresh probe that verifies under the anchor's public keys with
  // the default policy. Throws a TrustError saying why not.
  function checkKeyPair(anchor, priv) {
    let signer;
    try {
      signer = signerOfPrivate(priv);
    } catch (e) {
      throw err("ErrOrgTrustKeyMismatch", e.message);
    }
    const probe = concat(kKeyPairProbe, randomBytes(32));
    try {
      verifyWithPolicy(prepareVerifier(anchor), signHybrid(signer.members, probe), probe);
    } catch (e) {
      throw wrapErr("ErrOrgTrustKeyMismatch", e);
    }
  }

  // --- the sealed org trust key ---

  function sealedKeyAAD(anchor, orgURI, subjectSum, requestId) {
    const { sum } = anchorIdentity(anchor);
    if (subjectSum?.length !== sum.length) throw err("ErrSealedKeyDoesNotOpen", `subject sum is ${subjectSum?.length ?? 0} bytes`);
    if (!orgURI) throw err("ErrSealedKeyDoesNotOpen", kErrors.ErrNoOrgURI, { sentinels: ["ErrNoOrgURI"] });
    if (!requestId) throw err("ErrSealedKeyDoesNotOpen", "no request id");
    const part = (b) => concat(be32(b.length), b);
    return concat(kSealedKeyLabel, part(sum), part(utf8(orgURI)), part(subjectSum), part(utf8(requestId)));
  }

  // Seals the private org trust key to a reception key set, bound to the
  // anchor, org, subject and request given (a forger passes other ones).
  async function sealKey({ erk, anchor, priv, orgURI, subjectSum, requestId }) {
    const plaintext = toBinary(S.HKSWDK, priv);
    try {
      return await iesEncrypt(erk.keyset, plaintext, sealedKeyAAD(anchor, orgURI, subjectSum, requestId));
    } finally {
      plaintext.fill(0);
    }
  }

  // Opens a sealed org trust key as the requester does; the private key set.
  async function openKey({ receptionPriv, sealed, anchor, orgURI, deviceSum, requestId }) {
    if (!sealed) throw err("ErrSealedKeyDoesNotOpen", "no sealed key");
    const aad = sealedKeyAAD(anchor, orgURI, deviceSum, requestId);
    let plaintext;
    try {
      plaintext = await iesDecrypt(receptionPriv, sealed, aad);
    } catch (e) {
      throw wrapErr("ErrSealedKeyDoesNotOpen", e);
    }
    try {
      // The decoded message keeps its own copy of the bytes.
      return decode(S.HKSWDK, plaintext.slice(), "the org trust key");
    } finally {
      plaintext.fill(0);
    }
  }

  return {
    schemas: S, make, encode, decode,
    newKeySet, checkAttachedKeys, prepareVerifier, verifyHybrid, verifyWithPolicy, signHybrid,
    identityOf, identitySum, keySetOfVertex, signerOf, sixWords,
    newOrgTrustKey, validateOrgTrustKey, anchorIdentity, newInvalidAnchor, newDevice,
    unsignedEdge, signEdge, buildVerification, buildSelfDelegation, checkSignedEdge, checkSelfDelegation,
    checkDeviceIdentity, parseClaims, verifyBundle, stepsFromBundle, bundleOf,
    recipientKeysetMessage, receptionKeysetMessage, checkIdentitySignature, checkReceptionKeyset,
    checkRecipientDevice, newExchangeKeyset, newReceptionKeyset, iesEncrypt, iesDecrypt,
    sealedKeyAAD, sealKey, openKey, signerOfPrivate, checkKeyPair, keyPairProbe: kKeyPairProbe,
  };
}
