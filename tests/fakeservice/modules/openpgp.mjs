// OpenPGP keys on OpenPGP.js: CreateOpenPGPKey makes a real key, which the
// fake keeps by record id; SignOpenPGP makes detached signatures with it,
// DecryptOpenPGP unwraps the one session-key packet it is sent, and the six
// edits change it (new subkeys, revocations with code and text, new
// self-signatures) and write the record anew. OpenPGP.js has no
// ML-KEM-768+X25519 (algorithm 35), so such subkeys are made here by hand
// on @noble/post-quantum and @noble/curves, their binding signatures made by
// the primary through OpenPGP.js's signature packet; their session-key
// packets are answered only when this module's message control made them.
//
// A record's params are OpenPGPKeyParams: the armored public key (no
// headers), and per subkey in packet order its material key id, algorithm,
// KDF ids, creation time and revocation. Its materials bind each public
// half: the primary's, an X25519 key as its 32 octets, a NIST point in
// SEC1, an RSA key as PKIX (WebCrypto), an ML-KEM-768 key under the
// subkey's mlkem_key_id.
//
// Controls (JSON, under /_control/):
//   POST openpgp/keys {path, uids, primary, subkeys, sign_subkey?, created?,
//                      expires?, gated?, import?, armor_headers?, fault?}
//   GET  openpgp/secret?path=P
//   POST openpgp/signature {path, document_b64, text?, at?}
//   POST openpgp/message {path, plaintext_b64, body, mode?, chunk?,
//                         compress?, to?, cipher?}
import { createCipheriv, createDecipheriv, createHash, randomBytes, webcrypto } from "node:crypto";

import * as openpgp from "openpgp";
import { x25519 } from "@noble/curves/ed25519.js";
import { sha3_256 } from "@noble/hashes/sha3.js";
import { ml_kem768 } from "@noble/post-quantum/ml-kem.js";
import { fromJson, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { registerMaker } from "./vaultuse.mjs";

const { enums } = openpgp;
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const invalid = (message) => new ConnectError(message, Code.InvalidArgument);
const failed = (message) => new ConnectError(message, Code.FailedPrecondition);
const bad = (message) => ({ status: 400, message });
const secsOf = (date) => Math.floor(date.getTime() / 1000);
// Keys are made a minute in the past, so that the self-signatures of an edit
// right after are newer than the key's own, as they would be at the service.
const backdated = () => new Date(Date.now() - 60 * 1000);

const kMLKEMAlgorithm = 35;
const kMLKEMCiphertextSize = 1088;

// The key options of each primary and subkey algorithm, by API name and by
// the control's words.
const kPrimary = {
  PRIMARY_ALGORITHM_ED25519: { type: "ecc", curve: "ed25519Legacy" },
  PRIMARY_ALGORITHM_ECDSA_P256: { type: "ecc", curve: "nistP256" },
  PRIMARY_ALGORITHM_ECDSA_P384: { type: "ecc", curve: "nistP384" },
  PRIMARY_ALGORITHM_ECDSA_P521: { type: "ecc", curve: "nistP521" },
  PRIMARY_ALGORITHM_RSA_2048: { type: "rsa", rsaBits: 2048 },
  PRIMARY_ALGORITHM_RSA_3072: { type: "rsa", rsaBits: 3072 },
  PRIMARY_ALGORITHM_RSA_4096: { type: "rsa", rsaBits: 4096 },
};
const kSubkey = {
  SUBKEY_ALGORITHM_CV25519: { type: "ecc", curve: "curve25519Legacy" },
  SUBKEY_ALGORITHM_ECDH_P256: { type: "ecc", curve: "nistP256" },
  SUBKEY_ALGORITHM_ECDH_P384: { type: "ecc", curve: "nistP384" },
  SUBKEY_ALGORITHM_ECDH_P521: { type: "ecc", curve: "nistP521" },
  SUBKEY_ALGORITHM_RSA_2048: { type: "rsa", rsaBits: 2048 },
  SUBKEY_ALGORITHM_RSA_3072: { type: "rsa", rsaBits: 3072 },
  SUBKEY_ALGORITHM_RSA_4096: { type: "rsa", rsaBits: 4096 },
  SUBKEY_ALGORITHM_MLKEM768_X25519: { mlkem: true },
};
const primaryOfWord = (w) => `PRIMARY_ALGORITHM_${String(w).toUpperCase().replaceAll("-", "_")}`;
const subkeyOfWord = (w) => `SUBKEY_ALGORITHM_${String(w).toUpperCase().replaceAll("-", "_")}`;

// The hash of self-signatures, by the primary's curve or kind.
const kHashOfCurve = { nistP384: enums.hash.sha384, nistP521: enums.hash.sha512 };
const kFaults = new Set(["swap-binding", "count", "empty-public-key", "no-mlkem-material",
                         "secret-in-public-key", "two-keys", "revoked", "expired"]);
const kAEADModes = { eax: enums.aead.eax, ocb: enums.aead.ocb, gcm: enums.aead.gcm };
const kCompressions = { none: enums.compression.uncompressed, zip: enums.compression.zip,
                        zlib: enums.compression.zlib };

const packetList = (packets) => {
  const list = new openpgp.PacketList();
  list.push(...packets);
  return list;
};

// The octets of what OpenPGP.js writes, which may be a stream of chunks.
async function bytesOf(data) {
  if (!data?.getReader) return Buffer.from(data);
  const reader = data.getReader();
  const parts = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return Buffer.concat(parts);
    parts.push(Buffer.from(value));
  }
}

// One packet in the new format.
function framePacket(tag, body) {
  const n = body.length;
  let len;
  if (n < 192) len = [n];
  else if (n < 8384) len = [((n - 192) >> 8) + 192, (n - 192) & 0xff];
  else len = [0xff, (n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
  return Buffer.concat([Buffer.from([0xc0 | tag, ...len]), Buffer.from(body)]);
}

// The first packet of `bytes` (either format, no partial lengths):
// {tag, body, rest}.
function firstPacket(bytes) {
  const b = Buffer.from(bytes);
  if (b.length < 2 || !(b[0] & 0x80)) throw invalid("pkesk is no OpenPGP packet");
  let tag, start, len;
  if (b[0] & 0x40) {
    tag = b[0] & 0x3f;
    const o = b[1];
    if (o < 192) [start, len] = [2, o];
    else if (o < 224) [start, len] = [3, ((o - 192) << 8) + b[2] + 192];
    else if (o === 255) [start, len] = [6, b.readUInt32BE(2)];
    else throw invalid("pkesk uses partial body lengths");
  } else {
    tag = (b[0] >> 2) & 0x0f;
    const t = b[0] & 3;
    if (t === 0) [start, len] = [2, b[1]];
    else if (t === 1) [start, len] = [3, b.readUInt16BE(1)];
    else if (t === 2) [start, len] = [5, b.readUInt32BE(1)];
    else throw invalid("pkesk has an indeterminate length");
  }
  if (start + len > b.length) throw invalid("pkesk is truncated");
  return { tag, body: new Uint8Array(b.subarray(start, start + len)),
           rest: new Uint8Array(b.subarray(start + len)) };
}

// An ML-KEM-768+X25519 subkey made by hand: its v4 body (algorithm 35, the
// X25519 key then the ML-KEM-768 key), fingerprint and secrets.
function mlkemSubkey(createdSecs) {
  const xSecret = x25519.utils.randomSecretKey();
  const xPublic = x25519.getPublicKey(xSecret);
  const { publicKey, secretKey } = ml_kem768.keygen(randomBytes(64));
  const body = Buffer.concat([Buffer.from([4, (createdSecs >>> 24) & 0xff, (createdSecs >>> 16) & 0xff,
                                           (createdSecs >>> 8) & 0xff, createdSecs & 0xff, kMLKEMAlgorithm]),
                              Buffer.from(xPublic), Buffer.from(publicKey)]);
  const hashable = Buffer.concat([Buffer.from([0x99, body.length >> 8, body.length & 0xff]), body]);
  const fingerprint = new Uint8Array(createHash("sha1").update(hashable).digest());
  return {
    created: createdSecs, body, hashable, fingerprint, keyID: fingerprint.slice(12),
    xSecret, xPublic, mlkemPublic: publicKey, mlkemSecret: secretKey,
    signatures: [], revoked: false,
  };
}

// The KEK of an algorithm-35 session-key packet: SHA3-256 over both shared
// secrets, the ephemeral and recipient X25519 keys, the algorithm and a
// domain label.
function mlkemKEK(mlkemShared, xShared, ephemeral, recipient) {
  return sha3_256(Buffer.concat([Buffer.from(mlkemShared), Buffer.from(xShared), Buffer.from(ephemeral),
                                 Buffer.from(recipient), Buffer.from([kMLKEMAlgorithm]),
                                 Buffer.from("OpenPGPCompositeKDFv1")]));
}
const kKeyWrapIV = Buffer.from("A6A6A6A6A6A6A6A6", "hex");
const wrapKey = (kek, key) => {
  const c = createCipheriv("id-aes256-wrap", Buffer.from(kek), kKeyWrapIV);
  return Buffer.concat([c.update(key), c.final()]);
};
const unwrapKey = (kek, wrapped) => {
  const d = createDecipheriv("id-aes256-wrap", Buffer.from(kek), kKeyWrapIV);
  return Buffer.concat([d.update(wrapped), d.final()]);
};

export function register(fake) {
  // record id -> {key (an OpenPGP.js PrivateKey), mlkem [hand-made subkeys],
  // order [fingerprints in packet order], ids (fingerprint -> material key
  // id), fault, armorHeaders, primary (API name), created}
  const held = new Map();
  // hex of an algorithm-35 PKESK body -> {sessionKey, algo}
  const madeMLKEM = new Map();
  fake.onReset(() => {
    held.clear();
    madeMLKEM.clear();
  });

  const message = (name) => fake.registry.getMessage(name);
  const encode = (name, json) => toBinary(message(name), fromJson(message(name), json, { registry: fake.registry }));

  // --- signatures the module makes itself ---

  const hashOf = (entry) => kHashOfCurve[entry.key.keyPacket.publicParams?.oid?.getName?.()] ?? enums.hash.sha256;

  // A v4 signature by the primary over `data` (OpenPGP.js's toSign forms).
  async function primarySignature(entry, props, data, date = new Date()) {
    const sig = new openpgp.SignaturePacket();
    Object.assign(sig, props);
    sig.publicKeyAlgorithm = entry.key.keyPacket.algorithm;
    sig.hashAlgorithm = hashOf(entry);
    await sig.sign(entry.key.keyPacket, data, date, false, openpgp.config);
    return sig;
  }
  // What a binding of a hand-made subkey hashes: OpenPGP.js asks the bound
  // key for its hash form only.
  const bindOf = (sub) => ({ writeForHash: () => new Uint8Array(sub.hashable) });

  async function bindMLKEM(entry, sub, expiresSecs, date = new Date()) {
    const props = { signatureType: enums.signature.subkeyBinding,
                    keyFlags: [enums.keyFlags.encryptCommunication | enums.keyFlags.encryptStorage] };
    if (expiresSecs) {
      props.keyExpirationTime = expiresSecs - sub.created;
      props.keyNeverExpires = false;
    }
    sub.signatures.push(await primarySignature(entry, props, { key: entry.key.keyPacket, bind: bindOf(sub) }, date));
  }

  // --- the record ---

  // The public half of a subkey packet as the key model binds it.
  async function publicHalf(keyPacket) {
    const params = keyPacket.publicParams;
    if (params.n) {
      const jwk = { kty: "RSA", n: Buffer.from(params.n).toString("base64url"),
                    e: Buffer.from(params.e).toString("base64url"), ext: true };
      const key = await webcrypto.subtle.importKey("jwk", jwk, { name: "RSA-OAEP", hash: "SHA-256" }, true, ["encrypt"]);
      const bits = params.n.length * 8;
      return { spec: { asymmetricEncryption: { rsa: { bits } } },
               bytes: new Uint8Array(await webcrypto.subtle.exportKey("spki", key)) };
    }
    const curve = params.oid?.getName?.();
    const q = params.Q;
    if (curve === "curve25519Legacy" || curve === "curve25519") {
      return { spec: { diffieHellman: { ecdh: { x25519: {} } } }, bytes: q.slice(1) };
    }
    if (curve === "ed25519Legacy" || curve === "ed25519") {
      return { spec: { signature: { eddsa: { ed25519: {} } } }, bytes: q.slice(1) };
    }
    const nist = { nistP256: "p256", nistP384: "p384", nistP521: "p521" }[curve];
    if (nist && keyPacket.algorithm === enums.publicKey.ecdh) {
      return { spec: { diffieHellman: { ecdh: { [nist]: {} } } }, bytes: q };
    }
    if (nist) {
      return { spec: { signature: { ecdsa: `ECDSA_NIST_${nist.toUpperCase()}` } }, bytes: q };
    }
    throw new Error(`no public half for key algorithm ${keyPacket.algorithm}`);
  }

  const idOf = (bytes) => new Uint8Array(createHash("sha256").update(bytes).digest()).slice(0, 16);

  // The API name of a classical subkey.
  function apiSubkeyOf(keyPacket) {
    const params = keyPacket.publicParams;
    if (keyPacket.algorithm === enums.publicKey.rsaEncryptSign || keyPacket.algorithm === enums.publicKey.rsaEncrypt) {
      return `SUBKEY_ALGORITHM_RSA_${params.n.length * 8}`;
    }
    if (keyPacket.algorithm === enums.publicKey.ecdh) {
      const curve = params.oid.getName();
      if (curve === "curve25519Legacy") return "SUBKEY_ALGORITHM_CV25519";
      const nist = { nistP256: "P256", nistP384: "P384", nistP521: "P521" }[curve];
      if (nist) return `SUBKEY_ALGORITHM_ECDH_${nist}`;
    }
    return "SUBKEY_ALGORITHM_UNSPECIFIED";
  }

  // The transferable public key's packets: OpenPGP.js's key, then each
  // hand-made subkey with its signatures.
  function publicPackets(entry) {
    const parts = [Buffer.from(entry.key.toPublic().write())];
    for (const sub of entry.mlkem) {
      parts.push(framePacket(14, sub.body));
      for (const sig of sub.signatures) parts.push(framePacket(2, sig.write()));
    }
    return new Uint8Array(Buffer.concat(parts));
  }

  function armorOf(type, bytes, headers = []) {
    // With its checksum, which gpg 2.2 needs to find the end of some bodies.
    let text = openpgp.armor(type, bytes, undefined, undefined, undefined, true);
    if (headers.length) {
      const end = text.indexOf("\n") + 1;
      text = text.slice(0, end) + headers.map((h) => `${h}\n`).join("") + text.slice(end);
    }
    return text;
  }

  // The params and materials of a held key, faults applied.
  async function recordOf(entry) {
    const materials = [];
    const bind = (id, half) => materials.push({ keyId: b64(id), form: { privateKey: { spec: half.spec, publicKey: b64(half.bytes) } } });
    const primaryHalf = await publicHalf(entry.key.keyPacket);
    const primaryId = idOf(primaryHalf.bytes);
    bind(primaryId, primaryHalf);
    const subkeys = [];
    for (const sub of entry.key.subkeys) {
      const half = await publicHalf(sub.keyPacket);
      const id = idOf(half.bytes);
      bind(id, half);
      entry.ids.set(sub.getFingerprint(), id);
      const kdf = sub.keyPacket.publicParams.kdfParams;
      subkeys.push({
        keyId: b64(id), algorithm: apiSubkeyOf(sub.keyPacket),
        kdfHashId: kdf ? enums.write(enums.hash, kdf.hash) : 0,
        kdfCipherId: kdf ? enums.write(enums.symmetric, kdf.cipher) : 0,
        creationTime: String(secsOf(sub.keyPacket.created)),
        revoked: sub.revocationSignatures.length > 0,
      });
    }
    for (const sub of entry.mlkem) {
      const id = idOf(sub.xPublic);
      const mlkemId = idOf(sub.mlkemPublic);
      bind(id, { spec: { diffieHellman: { ecdh: { x25519: {} } } }, bytes: sub.xPublic });
      if (entry.fault !== "no-mlkem-material") {
        bind(mlkemId, { spec: { keyEncapsulation: { mlkem: { v768: {} } } }, bytes: sub.mlkemPublic });
      }
      entry.ids.set(hex(sub.fingerprint), id);
      subkeys.push({ keyId: b64(id), algorithm: "SUBKEY_ALGORITHM_MLKEM768_X25519", kdfHashId: 0,
                     kdfCipherId: 0, creationTime: String(sub.created), revoked: sub.revoked,
                     mlkemKeyId: b64(mlkemId) });
    }
    let publicKey = armorOf(enums.armor.publicKey, publicPackets(entry), entry.armorHeaders);
    if (entry.fault === "swap-binding" && subkeys.length >= 2) [subkeys[0], subkeys[1]] = [subkeys[1], subkeys[0]];
    if (entry.fault === "count") subkeys.pop();
    if (entry.fault === "empty-public-key") publicKey = "";
    if (entry.fault === "secret-in-public-key") publicKey = entry.key.armor();
    if (entry.fault === "two-keys") {
      const { privateKey: other } = await openpgp.generateKey({
        type: "ecc", curve: "ed25519Legacy", userIDs: [{ name: "Other <other@example.com>" }], format: "object" });
      publicKey = armorOf(enums.armor.publicKey, new Uint8Array(Buffer.concat([
        Buffer.from(publicPackets(entry)), Buffer.from(other.toPublic().write())])));
    }
    const primaryUser = await entry.key.getPrimaryUser().catch(() => null);
    const params = {
      primaryKeyId: b64(primaryId),
      userId: primaryUser?.user?.userID?.userID ?? "",
      creationTime: secsOf(entry.key.keyPacket.created),
      transferablePublicKey: publicKey,
      primaryAlgorithm: entry.primary,
      subkeys,
    };
    return { params, materials };
  }

  const kParamsType = "quellora.enclaveservices.openpgp.v1.OpenPGPKeyParams";
  // Writes the held key into its record node; a new revision unless made.
  async function store(node, entry, bump) {
    const { params, materials } = await recordOf(entry);
    node.kind = "openpgp-key";
    node.paramsJSON = params;
    node.paramsB64 = b64(encode(kParamsType, params));
    node.materials = materials;
    if (bump) {
      node.revision = (node.revision ?? 1) + 1;
      node.modified = new Date().toISOString();
    }
    return params;
  }

  // --- making keys ---

  // A key of API algorithm names: {primary, subkeys [names], uids, created
  // (Date), expires (unix seconds, 0 none), signSubkey}.
  async function makeKey({ primary, subkeys, uids, created, expires, signSubkey }) {
    const options = kPrimary[primary];
    if (!options) throw invalid(`no primary algorithm ${primary}`);
    const classical = [];
    let mlkemCount = 0;
    for (const name of subkeys) {
      const sub = kSubkey[name];
      if (!sub) throw invalid(`no subkey algorithm ${name}`);
      if (sub.mlkem) mlkemCount += 1;
      else classical.push({ ...sub });
    }
    if (signSubkey) classical.push({ type: "ecc", curve: "ed25519Legacy", sign: true });
    const createdSecs = secsOf(created);
    const keyExpirationTime = expires ? expires - createdSecs : 0;
    if (expires && keyExpirationTime <= 0) throw invalid("the expiry is not after the key's creation");
    const { privateKey } = await openpgp.generateKey({
      ...options, userIDs: uids.map((name) => ({ name })), subkeys: classical, date: created,
      keyExpirationTime, format: "object",
    });
    const entry = { key: privateKey, mlkem: [], ids: new Map(), fault: null, armorHeaders: [], primary, created };
    for (let i = 0; i < mlkemCount; i++) {
      const sub = mlkemSubkey(createdSecs);
      await bindMLKEM(entry, sub, expires, created);
      entry.mlkem.push(sub);
    }
    return entry;
  }

  function primaryNameOf(keyPacket) {
    const params = keyPacket.publicParams;
    if (params.n) return `PRIMARY_ALGORITHM_RSA_${params.n.length * 8}`;
    const curve = params.oid?.getName?.();
    if (curve === "ed25519Legacy") return "PRIMARY_ALGORITHM_ED25519";
    const nist = { nistP256: "P256", nistP384: "P384", nistP521: "P521" }[curve];
    return nist ? `PRIMARY_ALGORITHM_ECDSA_${nist}` : "PRIMARY_ALGORITHM_UNSPECIFIED";
  }

  const heldOf = (record) => {
    const entry = held.get(record?.node?.id);
    if (!entry) throw failed("the fake holds no OpenPGP key for this record");
    return entry;
  };

  // --- CreateOpenPGPKey ---

  registerMaker(fake, "CreateOpenPGPKey", {
    check: (request) => {
      const base = request.base ?? {};
      if ((base.userIds ?? []).length === 0) throw invalid("at least one user ID is required");
      const subs = base.subkeyAlgorithms ?? [];
      if (subs.includes("SUBKEY_ALGORITHM_MLKEM768_X25519") &&
          !subs.some((s) => s !== "SUBKEY_ALGORITHM_MLKEM768_X25519")) {
        throw invalid("an ML-KEM-768+X25519 subkey needs a classical encryption subkey alongside, " +
                      "because GnuPG can't encrypt to ML-KEM-768+X25519");
      }
    },
    make: async (request) => {
      const base = request.base ?? {};
      const entry = await makeKey({
        primary: base.primaryAlgorithm ?? "PRIMARY_ALGORITHM_UNSPECIFIED",
        subkeys: base.subkeyAlgorithms ?? [], uids: base.userIds ?? [],
        created: backdated(), expires: Number(base.expiryTime ?? 0),
      });
      const { params, materials } = await recordOf(entry);
      return { kind: "openpgp-key", params, materials, bind: (id) => held.set(id, entry) };
    },
  });

  // --- SignOpenPGP ---

  registerMaker(fake, "SignOpenPGP", {
    check: (request, record) => {
      heldOf(record);
      const type = Number(request.base?.sigType ?? 0);
      if (type !== 0 && type !== 1) throw invalid(`sig_type ${type} is neither 0 (binary) nor 1 (text)`);
    },
    make: async (request, record) => {
      const entry = heldOf(record);
      const document = fromB64(request.base?.document);
      const text = Number(request.base?.sigType ?? 0) === 1;
      const msg = text ? await openpgp.createMessage({ text: Buffer.from(document).toString("utf8") })
                       : await openpgp.createMessage({ binary: document });
      const signature = await openpgp.sign({ message: msg, signingKeys: entry.beforeRevocation ?? entry.key, detached: true, format: "binary" });
      return encode("quellora.enclaveservices.openpgp.v1.SignResult", { signaturePacket: b64(signature) });
    },
  });

  // --- DecryptOpenPGP ---

  // The session key of a PKESK for the held key: {sessionKey, algo,
  // subkey (fingerprint), trailing}.
  async function unwrap(entry, pkeskBytes) {
    const { tag, body, rest } = firstPacket(pkeskBytes);
    if (tag !== 1) throw invalid(`pkesk is a packet of tag ${tag}, not 1`);
    if (body.length < 10 || body[0] !== 3) throw invalid("pkesk is no version 3 session-key packet");
    const keyID = hex(body.subarray(1, 9));
    const wildcard = keyID === "0000000000000000";
    if (body[9] === kMLKEMAlgorithm) {
      const sub = entry.mlkem.find((s) => wildcard || hex(s.keyID) === keyID);
      const made = madeMLKEM.get(hex(body));
      if (!sub || !made) throw invalid("the fake made no such ML-KEM-768+X25519 session-key packet for this key");
      return { ...made, subkey: hex(sub.fingerprint).toUpperCase(), trailing: rest.length };
    }
    const candidates = [entry.key, ...entry.key.subkeys]
      .filter((k) => wildcard || k.getKeyID().toHex() === keyID)
      .filter((k) => k.keyPacket.algorithm === body[9]);
    if (candidates.length === 0) throw invalid(`the key has no subkey ${keyID}`);
    const packet = new openpgp.PublicKeyEncryptedSessionKeyPacket();
    try {
      packet.read(body);
    } catch (e) {
      throw invalid(`pkesk does not read: ${e.message}`);
    }
    let why = "";
    for (const k of candidates) {
      try {
        await packet.decrypt(k.keyPacket);
        return { sessionKey: packet.sessionKey, algo: enums.write(enums.symmetric, packet.sessionKeyAlgorithm),
                 subkey: k.getFingerprint().toUpperCase(), trailing: rest.length };
      } catch (e) {
        // The next candidate. (OpenPGP.js reads no session key of a cipher
        // it lacks, such as Camellia.)
        why = e.message;
      }
    }
    throw invalid(`the session-key packet does not open with the key's subkey ${keyID}: ${why}`);
  }

  registerMaker(fake, "DecryptOpenPGP", {
    log: (request) => ({ pkesk_b64: request.base?.pkesk ?? "" }),
    check: async (request, record, entry) => {
      const found = await unwrap(heldOf(record), fromB64(request.base?.pkesk));
      if (entry) {
        entry.subkey = found.subkey;
        entry.trailing = found.trailing;
      }
    },
    make: async (request, record) => {
      const found = await unwrap(heldOf(record), fromB64(request.base?.pkesk));
      return encode("quellora.enclaveservices.openpgp.v1.DecryptSessionKeyResult",
                    { sessionKey: b64(found.sessionKey), symAlgo: found.algo });
    },
  });

  // --- the six edits ---

  // The classical subkey or hand-made one whose material key id is `id`.
  function subkeyByMaterial(entry, idB64) {
    const want = hex(fromB64(idB64));
    for (const [fpr, id] of entry.ids) {
      if (hex(id) !== want) continue;
      const classical = entry.key.subkeys.find((s) => s.getFingerprint() === fpr);
      if (classical) return { classical };
      const made = entry.mlkem.find((s) => hex(s.fingerprint) === fpr);
      if (made) return { made };
    }
    throw invalid(`the key has no subkey of material ${want}`);
  }

  // The latest self-certification of a user, whose preferences a new one keeps.
  const latestCert = (user) => [...user.selfCertifications].sort((a, b) => a.created - b.created).at(-1);

  // A positive self-certification of `userID` (a packet) that keeps the
  // preferences of `like`'s latest one, with `changes`.
  async function certify(entry, like, userID, changes) {
    const last = latestCert(like) ?? {};
    const props = {
      signatureType: enums.signature.certPositive,
      keyFlags: last.keyFlags ?? [enums.keyFlags.certifyKeys | enums.keyFlags.signData],
      preferredSymmetricAlgorithms: last.preferredSymmetricAlgorithms,
      preferredHashAlgorithms: last.preferredHashAlgorithms,
      preferredCompressionAlgorithms: last.preferredCompressionAlgorithms,
      features: last.features,
      isPrimaryUserID: last.isPrimaryUserID ?? false,
      keyExpirationTime: last.keyExpirationTime ?? null,
      keyNeverExpires: last.keyNeverExpires ?? true,
      ...changes,
    };
    for (const k of Object.keys(props)) if (props[k] === undefined || props[k] === null) delete props[k];
    return primarySignature(entry, props, { userID, key: entry.key.keyPacket });
  }

  // The key's current expiry as change fields of a self-signature.
  async function expiryFields(entry) {
    const at = await entry.key.getExpirationTime().catch(() => Infinity);
    if (at === Infinity || at === null) return { keyNeverExpires: true, keyExpirationTime: null };
    return { keyNeverExpires: false, keyExpirationTime: secsOf(at) - secsOf(entry.key.keyPacket.created) };
  }

  const userOf = (entry, uid) => {
    const user = entry.key.users.find((u) => u.userID?.userID === uid);
    if (!user) throw invalid(`the key has no user ID ${JSON.stringify(uid)}`);
    return user;
  };

  const edits = {
    AddOpenPGPSubkey: async (entry, base) => {
      const name = base.subkeyAlgorithm ?? "SUBKEY_ALGORITHM_UNSPECIFIED";
      const options = kSubkey[name];
      if (!options) throw invalid("subkey_algorithm must not be NONE: add-subkey always mints an encryption subkey");
      if (options.mlkem) {
        const sub = mlkemSubkey(secsOf(new Date()));
        await bindMLKEM(entry, sub, 0);
        entry.mlkem.push(sub);
        return;
      }
      entry.key = await entry.key.addSubkey({ ...options });
    },
    RevokeOpenPGPSubkey: async (entry, base) => {
      const reason = { flag: Number(base.reasonCode ?? 0), string: base.reasonText ?? "" };
      let target;
      if (base.subkeyKeyId) {
        target = subkeyByMaterial(entry, base.subkeyKeyId);
      } else {
        const live = [
          ...entry.key.subkeys.filter((s) => s.revocationSignatures.length === 0).map((classical) => ({ classical })),
          ...entry.mlkem.filter((s) => !s.revoked).map((made) => ({ made })),
        ];
        if (live.length !== 1) throw failed(`the key has ${live.length} live subkeys: name one`);
        [target] = live;
      }
      if (target.classical) {
        const i = entry.key.subkeys.indexOf(target.classical);
        entry.key.subkeys[i] = await target.classical.revoke(entry.key.keyPacket, reason);
      } else {
        target.made.signatures.push(await primarySignature(entry, {
          signatureType: enums.signature.subkeyRevocation, reasonForRevocationFlag: reason.flag,
          reasonForRevocationString: reason.string,
        }, { key: entry.key.keyPacket, bind: bindOf(target.made) }));
        target.made.revoked = true;
      }
    },
    AddOpenPGPUID: async (entry, base) => {
      const uid = base.userId ?? "";
      if (!uid) throw invalid("user ID must not be empty");
      const packet = openpgp.UserIDPacket.fromObject({ name: uid });
      const primary = (await entry.key.getPrimaryUser()).user;
      const cert = await certify(entry, primary, packet, { isPrimaryUserID: true, ...(await expiryFields(entry)) });
      // The new user ID goes after the last one.
      const list = entry.key.toPacketList();
      let at = list.findIndex((p) => p instanceof openpgp.SecretSubkeyPacket || p instanceof openpgp.PublicSubkeyPacket);
      if (at < 0) at = list.length;
      list.splice(at, 0, packet, cert);
      entry.key = new openpgp.PrivateKey(list);
    },
    RevokeOpenPGPUID: async (entry, base) => {
      const user = userOf(entry, base.userId ?? "");
      const i = entry.key.users.indexOf(user);
      entry.key.users[i] = await user.revoke(entry.key.keyPacket,
        { flag: Number(base.reasonCode ?? 0), string: base.reasonText ?? "" });
    },
    SetOpenPGPPrimaryUID: async (entry, base) => {
      const user = userOf(entry, base.userId ?? "");
      user.selfCertifications.push(await certify(entry, user, user.userID,
        { isPrimaryUserID: true, ...(await expiryFields(entry)) }));
    },
    SetOpenPGPExpiry: async (entry, base) => {
      const expiry = Number(base.expiryTime ?? 0);
      if (base.target === "OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY") {
        const target = subkeyByMaterial(entry, base.subkeyKeyId);
        if (target.made) {
          await bindMLKEM(entry, target.made, expiry);
          return;
        }
        const props = { signatureType: enums.signature.subkeyBinding,
                        keyFlags: [enums.keyFlags.encryptCommunication | enums.keyFlags.encryptStorage] };
        if (expiry) {
          props.keyExpirationTime = expiry - secsOf(target.classical.keyPacket.created);
          props.keyNeverExpires = false;
        }
        target.classical.bindingSignatures.push(await primarySignature(entry, props,
          { key: entry.key.keyPacket, bind: target.classical.keyPacket }));
        return;
      }
      if (base.target !== "OPENPGP_EXPIRY_TARGET_PRIMARY") throw invalid("target must be the primary key or an encryption subkey");
      const fields = expiry
        ? { keyNeverExpires: false, keyExpirationTime: expiry - secsOf(entry.key.keyPacket.created) }
        : { keyNeverExpires: true, keyExpirationTime: null };
      for (const user of entry.key.users) {
        if (!user.userID || user.revocationSignatures.length) continue;
        user.selfCertifications.push(await certify(entry, user, user.userID, fields));
      }
    },
  };

  for (const [method, edit] of Object.entries(edits)) {
    registerMaker(fake, method, {
      // A record made by POST records, whose key the module does not hold,
      // is answered as any other write.
      make: async (request, record) => {
        const entry = held.get(record?.node?.id);
        if (!entry) return undefined;
        await edit(entry, request.base ?? {});
        await store(record.node, entry, true);
        return { secretId: record.node.id, revision: record.node.revision };
      },
    });
  }

  // --- controls ---

  const pathOf = (text) => {
    const [vaultId, ...labels] = String(text ?? "").split("/").filter((l) => l !== "");
    if (!vaultId || labels.length === 0) throw bad("name a path <vault id>/<folder>/.../<name>");
    return { vaultId, labels };
  };
  const instant = (value, name) => {
    if (value === undefined || value === null) return null;
    const date = typeof value === "number" ? new Date(value * 1000) : new Date(value);
    if (Number.isNaN(date.getTime())) throw bad(`${name} is neither unix seconds nor a date`);
    return date;
  };

  // The answer of the keys control: the key's id, fingerprint and subkeys.
  const factsOf = (id, entry) => ({
    id,
    fingerprint: entry.key.getFingerprint().toUpperCase(),
    subkeys: [
      ...entry.key.subkeys.map((s) => ({
        fingerprint: s.getFingerprint().toUpperCase(), key_id: b64(entry.ids.get(s.getFingerprint()) ?? []),
        algorithm: apiSubkeyOf(s.keyPacket) })),
      ...entry.mlkem.map((s) => ({
        fingerprint: hex(s.fingerprint).toUpperCase(), key_id: b64(entry.ids.get(hex(s.fingerprint)) ?? []),
        algorithm: "SUBKEY_ALGORITHM_MLKEM768_X25519" })),
    ],
  });

  fake.control("POST", "/openpgp/keys", async (body) => {
    const { vaultId, labels } = pathOf(body?.path);
    if (body.fault !== undefined && !kFaults.has(body.fault)) throw bad(`no fault ${JSON.stringify(body.fault)}`);
    let entry;
    if (body.import) {
      let key;
      try {
        key = await openpgp.readPrivateKey({ armoredKey: body.import });
      } catch (e) {
        throw bad(`import does not read as an armored secret key: ${e.message}`);
      }
      if (!key.isDecrypted()) throw bad("import holds a locked secret key: export it without a passphrase");
      entry = { key, mlkem: [], ids: new Map(), fault: null, armorHeaders: [],
                primary: primaryNameOf(key.keyPacket), created: key.keyPacket.created };
    } else {
      let created = instant(body.created, "created") ?? backdated();
      let expires = instant(body.expires, "expires");
      if (body.fault === "expired") {
        created = new Date(Date.now() - 2 * 86400 * 1000);
        expires = new Date(Date.now() - 86400 * 1000);
      }
      const uids = body.uids ?? ["Ana Lima <ana@example.com>"];
      if (!Array.isArray(uids) || uids.length === 0) throw bad("uids is a list of at least one user ID");
      const words = body.subkeys ?? ["cv25519"];
      if (!Array.isArray(words)) throw bad("subkeys is a list of words");
      const primary = primaryOfWord(body.primary ?? "ed25519");
      if (!kPrimary[primary]) throw bad(`no primary algorithm ${JSON.stringify(body.primary)}`);
      const subkeys = words.map(subkeyOfWord);
      for (const [i, s] of subkeys.entries()) if (!kSubkey[s]) throw bad(`no subkey algorithm ${JSON.stringify(words[i])}`);
      entry = await makeKey({ primary, subkeys, uids, created, expires: expires ? secsOf(expires) : 0,
                              signSubkey: !!body.sign_subkey });
    }
    if (body.fault === "revoked") {
      // The signature control still signs as the key did before.
      entry.beforeRevocation = entry.key;
      entry.key = await entry.key.revoke({ flag: 0 });
    }
    entry.fault = body.fault ?? null;
    entry.armorHeaders = body.armor_headers ?? [];
    const release = fake.vaultRecords.put(vaultId, labels, "openpgp-key", undefined);
    const node = release.node;
    node.revision = node.revision ?? 1;
    await store(node, entry, false);
    held.set(node.id, entry);
    if (body.gated !== undefined) fake.vaultUse.setGated(release.vaultId, release.path, !!body.gated);
    return { ...factsOf(node.id, entry), path: release.path };
  });

  const entryAt = (query) => {
    const { vaultId, labels } = pathOf(query?.get?.("path"));
    const record = fake.vaultRecords.byPath(vaultId, labels);
    const entry = held.get(record?.node?.id);
    if (!entry) throw { status: 404, message: `the fake holds no OpenPGP key at ${query?.get?.("path")}` };
    return { record, entry };
  };

  fake.control("GET", "/openpgp/secret", async (_body, _params, query) => {
    const { entry } = entryAt(query);
    return { armored: entry.key.armor(), fingerprint: entry.key.getFingerprint().toUpperCase() };
  });

  // A detached signature by the held key made at `at` (unix seconds or a
  // date; default now), for checks of keys that are revoked or expired now
  // (a key of the "revoked" fault signs as it did before its revocation).
  fake.control("POST", "/openpgp/signature", async (body) => {
    const { vaultId, labels } = pathOf(body?.path);
    const entry = held.get(fake.vaultRecords.byPath(vaultId, labels)?.node?.id);
    if (!entry) throw { status: 404, message: `the fake holds no OpenPGP key at ${body.path}` };
    const document = fromB64(body.document_b64);
    const msg = body.text ? await openpgp.createMessage({ text: Buffer.from(document).toString("utf8") })
                          : await openpgp.createMessage({ binary: document });
    const signature = await openpgp.sign({ message: msg, signingKeys: entry.beforeRevocation ?? entry.key, detached: true,
                                           format: "binary", date: instant(body.at, "at") ?? new Date() });
    return { signature_b64: b64(signature) };
  });

  fake.control("POST", "/openpgp/message", async (body) => {
    const { vaultId, labels } = pathOf(body?.path);
    const record = fake.vaultRecords.byPath(vaultId, labels);
    const entry = held.get(record?.node?.id);
    if (!entry) throw { status: 404, message: `the fake holds no OpenPGP key at ${body.path}` };
    const algo = Number(body.cipher ?? enums.symmetric.aes256);
    const keySize = { 7: 16, 8: 24, 9: 32 }[algo];
    if (!keySize) throw bad("cipher is 7, 8 or 9 (AES)");
    const sessionKey = new Uint8Array(randomBytes(keySize));

    // The content: a literal data packet, compressed when asked.
    const literal = new openpgp.LiteralDataPacket(new Date(0));
    literal.setBytes(fromB64(body.plaintext_b64), enums.literal.binary);
    let content = packetList([literal]);
    const compression = kCompressions[body.compress ?? "none"];
    if (compression === undefined) throw bad("compress is none, zip or zlib");
    if (compression !== enums.compression.uncompressed) {
      const compressed = new openpgp.CompressedDataPacket();
      compressed.algorithm = compression;
      compressed.packets = content;
      content = packetList([compressed]);
    }

    // The body.
    const config = { ...openpgp.config, aeadChunkSizeByte: Number(body.chunk ?? 6) };
    let encrypted;
    if (body.body === "seipd1" || body.body === undefined) {
      encrypted = openpgp.SymEncryptedIntegrityProtectedDataPacket.fromObject({ version: 1 });
    } else if (body.body === "seipd2" || body.body === "aead") {
      const mode = kAEADModes[body.mode ?? "ocb"];
      if (!mode) throw bad("mode is eax, ocb or gcm");
      if (body.body === "seipd2") {
        encrypted = openpgp.SymEncryptedIntegrityProtectedDataPacket.fromObject({ version: 2, aeadAlgorithm: mode });
      } else {
        encrypted = new openpgp.AEADEncryptedDataPacket();
        encrypted.aeadAlgorithm = mode;
      }
    } else {
      throw bad("body is seipd1, seipd2 or aead");
    }
    encrypted.packets = content;
    await encrypted.encrypt(algo, sessionKey, config);

    // The session-key packet, version 3, to the subkey `to` names (a
    // fingerprint or key id; none: the key's encryption subkey).
    const want = String(body.to ?? "").replaceAll(" ", "").toLowerCase().replace(/^0x/, "");
    const made = want ? entry.mlkem.find((s) => hex(s.fingerprint).endsWith(want)) : null;
    let pkesk;
    if (made) {
      const eph = x25519.utils.randomSecretKey();
      const ephPublic = x25519.getPublicKey(eph);
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(made.mlkemPublic);
      if (cipherText.length !== kMLKEMCiphertextSize) throw new Error("unexpected ML-KEM-768 ciphertext size");
      const kek = mlkemKEK(sharedSecret, x25519.getSharedSecret(eph, made.xPublic), ephPublic, made.xPublic);
      const wrapped = wrapKey(kek, sessionKey);
      const pkeskBody = Buffer.concat([Buffer.from([3]), Buffer.from(made.keyID), Buffer.from([kMLKEMAlgorithm]),
                                       Buffer.from(ephPublic), Buffer.from(cipherText),
                                       Buffer.from([1 + wrapped.length, algo]), wrapped]);
      // Kept so that DecryptOpenPGP answers it; unwrapped here once to be sure.
      if (!unwrapKey(kek, wrapped).equals(Buffer.from(sessionKey))) throw new Error("key wrap does not round-trip");
      madeMLKEM.set(hex(pkeskBody), { sessionKey, algo });
      pkesk = framePacket(1, pkeskBody);
    } else {
      let target;
      if (want) {
        target = entry.key.subkeys.find((s) => s.getFingerprint().endsWith(want));
        if (!target) throw bad(`the key has no subkey ${body.to}`);
      } else {
        target = await entry.key.getEncryptionKey();
      }
      const packet = openpgp.PublicKeyEncryptedSessionKeyPacket.fromObject({
        version: 3, encryptionKeyPacket: target.keyPacket, anonymousRecipient: false, sessionKey,
        sessionKeyAlgorithm: algo });
      await packet.encrypt(target.keyPacket);
      pkesk = await bytesOf(packetList([packet]).write());
    }
    const messageBytes = Buffer.concat([Buffer.from(pkesk),
                                        await bytesOf(packetList([encrypted]).write())]);
    return { message_b64: b64(messageBytes),
             session_key: `${algo}:${hex(sessionKey).toUpperCase()}` };
  });
}
