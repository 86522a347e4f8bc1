// Member keys of hybrid key sets, in JavaScript only: what a key spec names,
// its key hash, the byte forms of the keys the trust statements use
// (ECDSA P-256, Ed25519, Ed448, ML-DSA-44/65/87, X448, ML-KEM-1024), and
// signing and verifying with one member key.
import { ed25519 } from "@noble/curves/ed25519.js";
import { ed448, x448 } from "@noble/curves/ed448.js";
import { p256 } from "@noble/curves/nist.js";
import { sha3_224, sha3_256, sha3_384, sha3_512 } from "@noble/hashes/sha3.js";
import { ml_dsa44, ml_dsa65, ml_dsa87 } from "@noble/post-quantum/ml-dsa.js";
import { ml_kem1024, ml_kem512, ml_kem768 } from "@noble/post-quantum/ml-kem.js";

export const kHashes = { 10: sha3_224, 11: sha3_256, 12: sha3_384, 13: sha3_512 };

export function randomBytes(n) {
  return globalThis.crypto.getRandomValues(new Uint8Array(n));
}

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function be32(n) {
  const out = new Uint8Array(4);
  new DataView(out.buffer).setUint32(0, n >>> 0);
  return out;
}

export const utf8 = (s) => new TextEncoder().encode(s);

export function equalBytes(a, b) {
  if (!a || !b || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// Spec inits (the shape `create` of @bufbuild/protobuf takes) by kind.
const sig = (value) => ({ union: { case: "signature", value } });
export const kSpec = {
  "ecdsa-p256": sig({ union: { case: "ecdsa", value: 2 } }),
  ed25519: sig({ union: { case: "eddsa", value: { union: { case: "ed25519", value: {} } } } }),
  mldsa44: sig({ union: { case: "mldsa", value: { union: { case: "v44", value: {} } } } }),
  mldsa87: sig({ union: { case: "mldsa", value: { union: { case: "v87", value: {} } } } }),
  x448: { union: { case: "diffieHellman", value: { union: { case: "ecdh", value: { union: { case: "x448", value: {} } } } } } },
  mlkem1024: {
    union: { case: "keyEncapsulation", value: { union: { case: "mlkem", value: { union: { case: "v1024", value: {} } } } } },
  },
};

// The kind a Spec message names, or null: "ecdsa-p256", "ed25519",
// "mldsa87", "x448", "mlkem1024", "slhdsa3", ...
export function kindOf(spec) {
  const u = spec?.union;
  const inner = u?.value?.union;
  switch (u?.case) {
    case "signature":
      switch (inner?.case) {
        case "ecdsa":
          return { 1: "ecdsa-p224", 2: "ecdsa-p256", 3: "ecdsa-p384", 4: "ecdsa-p521", 15: "ecdsa-secp256k1" }[inner.value] ?? null;
        case "eddsa":
          return { ed25519: "ed25519", ed448: "ed448" }[inner.value?.union?.case] ?? null;
        case "mldsa":
          return { v44: "mldsa44", v65: "mldsa65", v87: "mldsa87" }[inner.value?.union?.case] ?? null;
        case "rsa":
          return "rsa";
        case "slhdsa":
          return inner.value >= 1 && inner.value <= 12 ? `slhdsa${inner.value}` : null;
      }
      return null;
    case "diffieHellman":
      if (inner?.case !== "ecdh") return null;
      return { p256: "ecdh-p256", p384: "ecdh-p384", p521: "ecdh-p521", x25519: "x25519", x448: "x448" }[inner.value?.union?.case] ?? null;
    case "keyEncapsulation":
      if (inner?.case !== "mlkem") return null;
      return { v512: "mlkem512", v768: "mlkem768", v1024: "mlkem1024" }[inner.value?.union?.case] ?? null;
    case "asymmetricEncryption":
      return inner?.case === "rsa" ? "rsa-encryption" : null;
  }
  return null;
}

// The hash identifier of a kind's key hash (0: none, the key cannot be in a set).
export function keyHashId(kind) {
  const fixed = {
    x25519: 11, "ecdh-p256": 11, "ecdh-p384": 12, "ecdh-p521": 13, x448: 13,
    ed25519: 11, ed448: 13, "ecdsa-p224": 10, "ecdsa-p256": 11, "ecdsa-secp256k1": 11,
    "ecdsa-p384": 12, "ecdsa-p521": 13, mldsa44: 11, mldsa65: 12, mldsa87: 13,
    rsa: 13, mlkem512: 10, mlkem768: 12, mlkem1024: 13, "rsa-encryption": 13,
  };
  if (kind in fixed) return fixed[kind];
  const slh = /^slhdsa(\d+)$/.exec(kind ?? "");
  if (slh) return [11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13][Number(slh[1]) - 1];
  return 0;
}

export function keyHash(kind, data) {
  const id = keyHashId(kind);
  if (!id) throw new Error(`no hash function for public key spec ${kind}`);
  return kHashes[id](data);
}

export function family(kind) {
  if (kind?.startsWith("ecdsa-")) return 1;
  if (kind === "ed25519" || kind === "ed448") return 2;
  if (kind === "rsa") return 3;
  if (kind?.startsWith("mldsa")) return 4;
  if (kind?.startsWith("slhdsa")) return 5;
  return 0;
}

// The signer options a verifier takes for a kind: 0 (the message itself) or
// the hash identifier of the digest an ECDSA key signs.
export function defaultSignerOpts(kind) {
  switch (kind) {
    case "ed25519": case "ed448": case "mldsa44": case "mldsa65": case "mldsa87":
      return 0;
    case "ecdsa-p224": return 10;
    case "ecdsa-p256": return 11;
    case "ecdsa-p384": return 12;
    case "ecdsa-p521": return 13;
  }
  throw new Error(`no verifier options for ${kind ?? "a spec of no kind"}`);
}

// --- byte forms ---

// DER SubjectPublicKeyInfo of an uncompressed P-256 point, and the SEC 1
// ECPrivateKey of a P-256 scalar with its named curve and public point.
const kP256SpkiPrefix = Uint8Array.from(Buffer.from("3059301306072a8648ce3d020106082a8648ce3d030107034200", "hex"));
const kP256Oid = Uint8Array.from(Buffer.from("06082a8648ce3d030107", "hex"));

export function p256Spki(point) {
  return concat(kP256SpkiPrefix, point);
}

export function p256PointOfSpki(der) {
  if (der.length !== kP256SpkiPrefix.length + 65 || !equalBytes(der.subarray(0, kP256SpkiPrefix.length), kP256SpkiPrefix)) {
    throw new Error("not a DER SubjectPublicKeyInfo of an uncompressed P-256 point");
  }
  return der.subarray(kP256SpkiPrefix.length);
}

export function p256Sec1(scalar, point) {
  return concat(
    Uint8Array.of(0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20), scalar,
    Uint8Array.of(0xa0, 0x0a), kP256Oid,
    Uint8Array.of(0xa1, 0x44, 0x03, 0x42, 0x00), point);
}

// --- member keys ---

const kMlDsa = { mldsa44: ml_dsa44, mldsa65: ml_dsa65, mldsa87: ml_dsa87 };
const kMlKem = { mlkem512: ml_kem512, mlkem768: ml_kem768, mlkem1024: ml_kem1024 };

// A fresh signing key: {kind, publicData, privateData, sign(bytes)}, where
// the data are the serialized forms and sign takes what the member signs
// (the digest for ECDSA, the whole signing message otherwise).
export function newSigningKey(kind) {
  switch (kind) {
    case "ecdsa-p256": {
      const secret = p256.utils.randomSecretKey();
      const point = p256.getPublicKey(secret, false);
      return {
        kind, publicData: p256Spki(point), privateData: p256Sec1(secret, point),
        sign: (digest) => p256.sign(digest, secret, { prehash: false, format: "der" }),
      };
    }
    case "ed25519": {
      const seed = randomBytes(32);
      return { kind, publicData: ed25519.getPublicKey(seed), privateData: seed, sign: (m) => ed25519.sign(m, seed) };
    }
    case "mldsa44": case "mldsa65": case "mldsa87": {
      const seed = randomBytes(32);
      const { publicKey, secretKey } = kMlDsa[kind].keygen(seed);
      return { kind, publicData: publicKey, privateData: seed, sign: (m) => kMlDsa[kind].sign(m, secretKey) };
    }
  }
  throw new Error(`the fake makes no ${kind} signing keys`);
}

// The scalar of a SEC 1 ECPrivateKey of P-256 (version 1, a 32-byte
// private key first).
function p256ScalarOfSec1(der) {
  let at = 0;
  if (der[at++] !== 0x30) throw new Error("the P-256 private key is no DER sequence");
  const len = der[at++];
  if (len & 0x80) at += len & 0x7f;
  if (der[at] !== 0x02 || der[at + 1] !== 0x01 || der[at + 2] !== 0x01) {
    throw new Error("the P-256 private key is no SEC 1 key of version 1");
  }
  at += 3;
  if (der[at] !== 0x04 || der[at + 1] !== 0x20 || der.length < at + 34) {
    throw new Error("the P-256 private key holds no 32-byte scalar");
  }
  return der.slice(at + 2, at + 34);
}

// The signing key of a serialized private key (the forms newSigningKey
// makes): {kind, publicData, sign(bytes)}.
export function signingKeyOf(kind, privateData) {
  switch (kind) {
    case "ecdsa-p256": {
      const secret = p256ScalarOfSec1(privateData);
      return {
        kind, publicData: p256Spki(p256.getPublicKey(secret, false)),
        sign: (digest) => p256.sign(digest, secret, { prehash: false, format: "der" }),
      };
    }
    case "ed25519":
      if (privateData.length !== 32) throw new Error(`the Ed25519 seed is ${privateData.length} bytes`);
      return { kind, publicData: ed25519.getPublicKey(privateData), sign: (m) => ed25519.sign(m, privateData) };
    case "mldsa44": case "mldsa65": case "mldsa87": {
      if (privateData.length !== 32) throw new Error(`the ML-DSA seed is ${privateData.length} bytes`);
      const { publicKey, secretKey } = kMlDsa[kind].keygen(privateData);
      return { kind, publicData: publicKey, sign: (m) => kMlDsa[kind].sign(m, secretKey) };
    }
  }
  throw new Error(`the fake signs with no ${kind} keys`);
}

// Verifies one member signature over `bytes` (the digest for ECDSA).
export function verifyMember(kind, publicData, signature, bytes) {
  switch (kind) {
    case "ecdsa-p256":
      return p256.verify(signature, bytes, p256PointOfSpki(publicData), { prehash: false, format: "der", lowS: false });
    case "ed25519":
      return ed25519.verify(signature, bytes, publicData);
    case "ed448":
      return ed448.verify(signature, bytes, publicData);
    case "mldsa44": case "mldsa65": case "mldsa87":
      return kMlDsa[kind].verify(signature, bytes, publicData);
  }
  throw new Error(`the fake verifies no ${kind} signatures`);
}

// A fresh exchange key: {kind, publicData, privateData}.
export function newExchangeKey(kind) {
  if (kind === "x448") {
    const secret = randomBytes(56);
    return { kind, publicData: x448.getPublicKey(secret), privateData: secret };
  }
  if (kind in kMlKem) {
    const seed = randomBytes(64);
    return { kind, publicData: kMlKem[kind].keygen(seed).publicKey, privateData: seed };
  }
  throw new Error(`the fake makes no ${kind} exchange keys`);
}

// One key's contribution to a sealing: {contribution, secret}.
export function encapsulateOne(kind, publicData) {
  if (kind === "x448") {
    if (publicData.length < 56) throw new Error("remote key has invalid length");
    const eph = randomBytes(56);
    const secret = x448.getSharedSecret(eph, publicData.subarray(0, 56));
    if (secret.every((b) => b === 0)) throw new Error("failed to perform shared key exchange");
    return { contribution: x448.getPublicKey(eph), secret };
  }
  if (kind in kMlKem) {
    const { cipherText, sharedSecret } = kMlKem[kind].encapsulate(publicData);
    return { contribution: cipherText, secret: sharedSecret };
  }
  throw new Error(`the fake seals to no ${kind} keys`);
}

// The shared secret of one private key for a contribution.
export function decapsulateOne(kind, privateData, contribution) {
  if (kind === "x448") {
    if (contribution.length < 56) throw new Error("the X448 contribution is shorter than 56 bytes");
    const secret = x448.getSharedSecret(privateData, contribution.subarray(0, 56));
    if (secret.every((b) => b === 0)) throw new Error("failed to derive shared key");
    return secret;
  }
  if (kind in kMlKem) {
    if (privateData.length !== 64) throw new Error(`expected seed len to be 64 was ${privateData.length}`);
    return kMlKem[kind].decapsulate(contribution, kMlKem[kind].keygen(privateData).secretKey);
  }
  throw new Error(`the fake opens no ${kind} contributions`);
}
