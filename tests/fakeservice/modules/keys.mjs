// Signing keys: the fake's key maker (fake.keys.make), the signing-key
// records it makes (CreateSigningKey, the keys/record control) and their
// signers (SignRaw, SignRawMulti). The private halves stay here, by key id;
// a record's issuance binds the public halves in the key model's forms:
// raw RFC 8032 keys for EdDSA, a DER SubjectPublicKeyInfo for ECDSA on the
// NIST curves and for RSA, the compressed point for secp256k1, the FIPS 204
// and FIPS 205 encodings for ML-DSA and SLH-DSA.
//
// Controls (JSON, under /_control/):
//   POST keys/record {path, algorithms, gated?}   a signing-key record
//   GET  material?path=P                          what a record holds
import { createHash, createPrivateKey, createPublicKey, privateEncrypt, constants,
         webcrypto } from "node:crypto";

import { ed25519 } from "@noble/curves/ed25519.js";
import { ed448 } from "@noble/curves/ed448.js";
import { p256, p384, p521 } from "@noble/curves/nist.js";
import { secp256k1 } from "@noble/curves/secp256k1.js";
import { ml_dsa44, ml_dsa65, ml_dsa87 } from "@noble/post-quantum/ml-dsa.js";
import * as slh from "@noble/post-quantum/slh-dsa.js";
import { fromJson, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { registerMaker } from "./vaultuse.mjs";

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
const hex = (bytes) => Buffer.from(bytes).toString("hex");

// The digest lengths of the hashes a prehashed request may name.
const kHashLength = { HASH_SHA256: 32, HASH_SHA384: 48, HASH_SHA512: 64 };
const kHashName = { HASH_SHA256: "sha256", HASH_SHA384: "sha384", HASH_SHA512: "sha512" };
// DER DigestInfo prefixes (RFC 8017) of each hash.
const kDigestInfo = {
  sha256: "3031300d060960864801650304020105000420",
  sha384: "3041300d060960864801650304020205000430",
  sha512: "3051300d060960864801650304020305000440",
};

// The word of each SigningKeyAlgorithm value (the enum's name less its
// prefix, lower case, "-" for "_"), and the fake's word for secp256k1.
export const kAlgorithmWords = [
  "ed25519", "ecdsa-p256", "rsa-4096", "ed448", "ecdsa-p384", "ecdsa-p521", "rsa-2048",
  "rsa-3072", "mldsa-44", "mldsa-65", "mldsa-87", "slhdsa-sha2-128s", "slhdsa-shake-128s",
  "slhdsa-sha2-128f", "slhdsa-shake-128f", "slhdsa-sha2-192s", "slhdsa-shake-192s",
  "slhdsa-sha2-192f", "slhdsa-shake-192f", "slhdsa-sha2-256s", "slhdsa-shake-256s",
  "slhdsa-sha2-256f", "slhdsa-shake-256f",
];
const wordOfEnum = (name) =>
  String(name).replace(/^SIGNING_KEY_ALGORITHM_/, "").toLowerCase().replaceAll("_", "-");

const refuse = (message) => {
  throw new ConnectError(message, Code.InvalidArgument);
};

function ecdsaKey(curve, crv, hashName) {
  const secretKey = curve.utils.randomSecretKey();
  const point = curve.getPublicKey(secretKey, false);
  const size = (point.length - 1) / 2;
  const spki = createPublicKey({
    key: { kty: "EC", crv, x: Buffer.from(point.slice(1, 1 + size)).toString("base64url"),
           y: Buffer.from(point.slice(1 + size)).toString("base64url") },
    format: "jwk",
  }).export({ type: "spki", format: "der" });
  return {
    publicKey: new Uint8Array(spki),
    pem: createPublicKey({ key: spki, format: "der", type: "spki" }).export({ type: "spki", format: "pem" }),
    sign: (data, { prehashed }) => {
      if (prehashed) {
        return curve.sign(data, secretKey, { prehash: false, format: "der" });
      }
      const digest = createHash(hashName).update(data).digest();
      return curve.sign(new Uint8Array(digest), secretKey, { prehash: false, format: "der" });
    },
  };
}

async function rsaKey(bits) {
  const pair = await webcrypto.subtle.generateKey(
    { name: "RSASSA-PKCS1-v1_5", modulusLength: bits, publicExponent: new Uint8Array([1, 0, 1]),
      hash: "SHA-256" }, true, ["sign", "verify"]);
  const spki = new Uint8Array(await webcrypto.subtle.exportKey("spki", pair.publicKey));
  const pkcs8 = Buffer.from(await webcrypto.subtle.exportKey("pkcs8", pair.privateKey));
  const nodeKey = createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" });
  return {
    publicKey: spki,
    pem: createPublicKey({ key: Buffer.from(spki), format: "der", type: "spki" }).export({ type: "spki", format: "pem" }),
    sign: async (data, { prehashed, hash }) => {
      if (!prehashed) {
        return new Uint8Array(await webcrypto.subtle.sign("RSASSA-PKCS1-v1_5", pair.privateKey, data));
      }
      const info = Buffer.concat([Buffer.from(kDigestInfo[kHashName[hash]], "hex"), Buffer.from(data)]);
      return new Uint8Array(privateEncrypt({ key: nodeKey, padding: constants.RSA_PKCS1_PADDING }, info));
    },
  };
}

// A pure signer (EdDSA, ML-DSA, SLH-DSA): no prehash.
function pureKey(publicKey, signWith, pem) {
  return {
    publicKey,
    pem,
    pure: true,
    sign: (data) => signWith(data),
  };
}

function okpPem(crv, raw) {
  return createPublicKey({ key: { kty: "OKP", crv, x: Buffer.from(raw).toString("base64url") },
                           format: "jwk" }).export({ type: "spki", format: "pem" });
}

// The spec (canonical JSON of quellora.keys.v1.Spec) and key of one word.
async function makeKey(word) {
  const w = String(word).toLowerCase();
  const sig = (inner) => ({ signature: inner });
  if (w === "ed25519") {
    const sk = ed25519.utils.randomSecretKey();
    const pk = ed25519.getPublicKey(sk);
    return { spec: sig({ eddsa: { ed25519: {} } }), ...pureKey(pk, (m) => ed25519.sign(m, sk), okpPem("Ed25519", pk)) };
  }
  if (w === "ed448") {
    const sk = ed448.utils.randomSecretKey();
    const pk = ed448.getPublicKey(sk);
    return { spec: sig({ eddsa: { ed448: {} } }), ...pureKey(pk, (m) => ed448.sign(m, sk), "") };
  }
  if (w === "ecdsa-p256") return { spec: sig({ ecdsa: "ECDSA_NIST_P256" }), ...ecdsaKey(p256, "P-256", "sha256") };
  if (w === "ecdsa-p384") return { spec: sig({ ecdsa: "ECDSA_NIST_P384" }), ...ecdsaKey(p384, "P-384", "sha384") };
  if (w === "ecdsa-p521") return { spec: sig({ ecdsa: "ECDSA_NIST_P521" }), ...ecdsaKey(p521, "P-521", "sha512") };
  if (w === "secp256k1") {
    const sk = secp256k1.utils.randomSecretKey();
    const pk = secp256k1.getPublicKey(sk, true);
    return {
      spec: sig({ ecdsa: "ECDSA_SEC_P256K1" }),
      publicKey: pk,
      pem: "",
      secretKey: sk,
      sign: (data, { prehashed }) => {
        const digest = prehashed ? data : new Uint8Array(createHash("sha256").update(data).digest());
        return secp256k1.sign(digest, sk, { prehash: false, format: "der" });
      },
    };
  }
  const rsa = /^rsa-(2048|3072|4096)$/.exec(w);
  if (rsa) {
    const bits = Number(rsa[1]);
    return { spec: sig({ rsa: { bits, signatureScheme: "SIGNATURE_SCHEME_PKCS1V15" } }), ...(await rsaKey(bits)) };
  }
  const mldsa = { "mldsa-44": [ml_dsa44, "v44"], "mldsa-65": [ml_dsa65, "v65"], "mldsa-87": [ml_dsa87, "v87"] }[w];
  if (mldsa) {
    const [scheme, member] = mldsa;
    const { publicKey, secretKey } = scheme.keygen();
    return { spec: sig({ mldsa: { [member]: {} } }), ...pureKey(publicKey, (m) => scheme.sign(m, secretKey), "") };
  }
  const set = /^slhdsa-(sha2|shake)-(128|192|256)([sf])$/.exec(w);
  if (set) {
    const scheme = slh[`slh_dsa_${set[1]}_${set[2]}${set[3]}`];
    const { publicKey, secretKey } = scheme.keygen();
    return {
      spec: sig({ slhdsa: `SLHDSA_${set[1].toUpperCase()}_${set[2]}${set[3].toUpperCase()}` }),
      ...pureKey(publicKey, (m) => scheme.sign(m, secretKey), ""),
    };
  }
  throw new Error(`no key algorithm ${JSON.stringify(word)}`);
}

export function register(fake) {
  const keys = new Map(); // key id (hex) -> key
  fake.onReset(() => keys.clear());

  // A key of the word: {spec, publicKey, keyId, pem, sign(data, {prehashed, hash})}.
  async function make(word) {
    const key = await makeKey(word);
    key.keyId = new Uint8Array(createHash("sha256").update(key.publicKey).digest()).slice(0, 16);
    key.word = String(word).toLowerCase();
    keys.set(hex(key.keyId), key);
    return key;
  }
  // A material binding (canonical JSON) of a key.
  const bindingOf = (key) => ({
    keyId: b64(key.keyId),
    form: { privateKey: { spec: key.spec, publicKey: b64(key.publicKey) } },
  });
  // The public facts of a key, as the material control lists them.
  const factsOf = (key) => ({
    key_id: hex(key.keyId), algorithm: key.word, public_key: b64(key.publicKey), pem: key.pem ?? "",
  });
  fake.keys = { make, bindingOf, factsOf, byId: (id) => keys.get(hex(id)) };

  // The keys of a record, in binding order.
  const keysOf = (record) => (record?.node?.materials ?? [])
    .map((m) => keys.get(hex(fromB64(m.keyId))))
    .filter((k) => k !== undefined);

  // Signs as the request asks: the prehash must fit its hash, and pure
  // signers take none.
  async function signWith(key, data, hash, prehashed) {
    if (prehashed) {
      if (key.pure) refuse(`a ${key.word} key signs the message itself, not a prehash`);
      if (kHashLength[hash] === undefined) refuse(`a prehash needs a hash of sha256, sha384 or sha512`);
      if (data.length !== kHashLength[hash]) {
        refuse(`a ${kHashName[hash]} prehash is ${kHashLength[hash]} bytes, not ${data.length}`);
      }
    }
    return new Uint8Array(await key.sign(data, { prehashed, hash }));
  }

  const message = (name) => fake.registry.getMessage(name);
  const encode = (name, json) => toBinary(message(name), fromJson(message(name), json, { registry: fake.registry }));

  const maker = (method, hooks) => registerMaker(fake, method, hooks);

  maker("CreateSigningKey", {
    check: (request) => {
      const algorithms = request.base?.algorithms ?? [];
      if (algorithms.length === 0) refuse("name at least one algorithm");
      for (const a of algorithms) {
        if (!kAlgorithmWords.includes(wordOfEnum(a))) refuse(`no signing-key algorithm ${a}`);
      }
    },
    make: async (request) => {
      const made = [];
      for (const a of request.base?.algorithms ?? []) made.push(await make(wordOfEnum(a)));
      return {
        kind: "signing-key",
        materials: made.map(bindingOf),
        material: { keys: made.map((k) => hex(k.keyId)) },
      };
    },
  });

  maker("SignRaw", {
    check: (request, record) => {
      const base = request.base ?? {};
      const id = hex(fromB64(base.bindingKeyId));
      const bound = (record?.node?.materials ?? []).some((m) => hex(fromB64(m.keyId)) === id);
      if (!bound) refuse(`binding_key_id ${id} names no key of the record`);
      const key = keys.get(id);
      if (!key) throw new ConnectError(`the key ${id} has no private half here`, Code.FailedPrecondition);
      if (base.isPrehashed) {
        if (key.pure) refuse(`a ${key.word} key signs the message itself, not a prehash`);
        const want = kHashLength[base.hash];
        const got = fromB64(base.data).length;
        if (want === undefined) refuse("a prehash needs a hash of sha256, sha384 or sha512");
        if (got !== want) refuse(`a ${kHashName[base.hash]} prehash is ${want} bytes, not ${got}`);
      }
    },
    make: async (request) => {
      const base = request.base ?? {};
      const key = keys.get(hex(fromB64(base.bindingKeyId)));
      const signature = await signWith(key, fromB64(base.data), base.hash, !!base.isPrehashed);
      return encode("quellora.enclaveservices.rawsign.v1.SignResult", { signature: b64(signature) });
    },
  });

  maker("SignRawMulti", {
    check: (request, record) => {
      const ids = new Set((record?.node?.materials ?? []).map((m) => hex(fromB64(m.keyId))));
      const ops = request.base?.ops ?? [];
      if (ops.length === 0) refuse("name at least one key");
      for (const op of ops) {
        const id = hex(fromB64(op.keyId));
        if (!ids.has(id) || !keys.has(id)) refuse(`key_id ${id} names no key of the record`);
      }
    },
    make: async (request) => {
      const data = fromB64(request.base?.message);
      const results = [];
      for (const op of request.base?.ops ?? []) {
        const key = keys.get(hex(fromB64(op.keyId)));
        const signature = await signWith(key, data, undefined, false);
        results.push({ keyId: b64(key.keyId), signature: b64(signature),
                       publicKey: { spec: key.spec, data: b64(key.publicKey), isPublic: true } });
      }
      return encode("quellora.enclaveservices.rawsign.v1.SignMessageMultiResult", { results });
    },
  });

  fake.control("POST", "/keys/record", async (body) => {
    const words = body?.algorithms ?? [];
    if (!Array.isArray(words)) throw { status: 400, message: "algorithms is a list of words" };
    for (const w of words) {
      if (![...kAlgorithmWords, "secp256k1"].includes(String(w).toLowerCase())) {
        throw { status: 400, message: `no key algorithm ${JSON.stringify(w)}` };
      }
    }
    const [vaultId, ...labels] = String(body?.path ?? "").split("/").filter((l) => l !== "");
    if (!vaultId || labels.length === 0) throw { status: 400, message: "keys/record needs path <vault id>/<folder>/.../<name>" };
    const made = [];
    for (const w of words) made.push(await make(w));
    const release = fake.vaultRecords.put(vaultId, labels, "signing-key", undefined);
    release.node.materials = made.map(bindingOf);
    release.node.material = { keys: made.map((k) => hex(k.keyId)) };
    if (body.gated !== undefined) fake.vaultUse.setGated(release.vaultId, release.path, !!body.gated);
    return { id: release.node.id, path: release.path, keys: made.map(factsOf) };
  });

  fake.control("GET", "/material", async (_body, _params, query) => {
    const [vaultId, ...labels] = String(query?.get?.("path") ?? "").split("/").filter((l) => l !== "");
    const record = fake.vaultRecords.byPath?.(vaultId, labels);
    if (!record) throw { status: 404, message: `no record ${query?.get?.("path")}` };
    const node = record.node;
    const material = node.material ?? {};
    return {
      kind: node.kind,
      keys: keysOf(record).map(factsOf),
      certificate: material.certificate ?? "",
      chain: material.chain ?? [],
      csr: material.csr ?? "",
      address: material.address ?? "",
    };
  });
}
