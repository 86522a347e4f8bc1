// The signers of the vault use service: records that hold a key the fake
// made, and the signatures they release. They fill the vault use module's
// hooks (registerMaker of modules/vaultuse.mjs).
//
//   CreateNitroEIFSigner: a P-384 key (WebCrypto) and a self-signed
//     ecdsa-with-SHA384 certificate of it; the record's params are
//     SigningKeyParams {keys [{key_id, spec ECDSA_NIST_P384}],
//     signing_certificate_der}.
//   SignNitroEIF: ES384 over the request's tbs, in the form the eif mode
//     says; the call's log entry gets pcr0 (hex) read from tbs, or null.
//
//   CreateChromeExtensionSigner: RSA-2048 (WebCrypto) or P-256 (noble);
//     one private_key binding of the key's algorithm and SPKI; params SignerParams.
//   SignChromeExtension: the proof over the received digest (RSA PKCS#1
//     v1.5 by BigInt arithmetic on the JWK, WebCrypto signing only whole
//     messages; ECDSA by noble without pre-hashing), the CrxFileHeader and
//     the prefix "Cr24" LE32(3) LE32(n) header, in a SignResult.
//
// Controls (JSON, under /_control/):
//   POST signers/eif {mode}   rs | der | der-short-r | der-trailing |
//                             wrong-key | empty
//   POST signers/crx {mode}   ok | magic | version | length | other-key |
//                             bad-signature | extra-bad-proof | other-id
// A signer whose key the fake does not hold (a record that POST records
// made) answers failed_precondition.
import { create, toBinary, fromJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { p256 } from "@noble/curves/nist.js";
import { randomBytes, webcrypto, createHash } from "node:crypto";
import { registerMaker } from "./vaultuse.mjs";

const subtle = webcrypto.subtle;
const kCRXModes = new Set(["ok", "magic", "version", "length", "other-key", "bad-signature",
                          "extra-bad-proof", "other-id"]);
const kEIFModes = new Set(["rs", "der", "der-short-r", "der-trailing", "wrong-key", "empty"]);
const kP384 = { name: "ECDSA", namedCurve: "P-384" };
const kES384 = { name: "ECDSA", hash: "SHA-384" };

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));

// --- DER, enough for a certificate ---

function derLength(n) {
  if (n < 0x80) return [n];
  const bytes = [];
  for (let v = n; v > 0; v >>= 8) bytes.unshift(v & 0xff);
  return [0x80 | bytes.length, ...bytes];
}
const tlv = (tag, ...parts) => {
  const body = Buffer.concat(parts.map((p) => Buffer.from(p)));
  return Buffer.concat([Buffer.from([tag, ...derLength(body.length)]), body]);
};
const seq = (...parts) => tlv(0x30, ...parts);
function derInt(bytes) {
  let b = Buffer.from(bytes);
  while (b.length > 1 && b[0] === 0 && !(b[1] & 0x80)) b = b.subarray(1);
  if (b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return tlv(0x02, b);
}
// ecdsa-with-SHA384 and commonName.
const kSigAlg = seq(Buffer.from("06082a8648ce3d040303", "hex"));
const kCommonName = Buffer.from("0603550403", "hex");
const utcTime = (d) => tlv(0x17, d.toISOString().replace(/[-:T]/g, "").slice(2, 14) + "Z");

// A self-signed certificate of the key pair, DER.
async function selfSigned(keys, name) {
  const spki = new Uint8Array(await subtle.exportKey("spki", keys.publicKey));
  const subject = seq(tlv(0x31, seq(kCommonName, tlv(0x0c, name))));
  const now = Date.now();
  const tbs = seq(
    tlv(0xa0, derInt([2])),
    derInt(randomBytes(8)),
    kSigAlg,
    subject,
    seq(utcTime(new Date(now - 3600e3)), utcTime(new Date(now + 86400e3 * 30))),
    subject,
    spki,
  );
  const rs = new Uint8Array(await subtle.sign(kES384, keys.privateKey, tbs));
  const signature = seq(derInt(rs.subarray(0, 48)), derInt(rs.subarray(48)));
  return { spki, der: seq(tbs, kSigAlg, tlv(0x03, Buffer.from([0]), signature)) };
}

// PCR0 from the Sig_structure's payload: the 48 items of "register_value".
function pcr0Of(tbs) {
  const marker = Buffer.concat([Buffer.from([0x6e]), Buffer.from("register_value")]);
  let at = Buffer.from(tbs).indexOf(marker);
  if (at < 0) return null;
  at += marker.length;
  if (tbs[at] !== 0x98 || tbs[at + 1] !== 48) return null;
  at += 2;
  const out = [];
  for (let i = 0; i < 48; i++) {
    const head = tbs[at++];
    if (head < 24) out.push(head);
    else if (head === 0x18) out.push(tbs[at++]);
    else return null;
  }
  return Buffer.from(out).toString("hex");
}

const sha256 = (bytes) => new Uint8Array(createHash("sha256").update(bytes).digest());
const bigOf = (b64url) => BigInt("0x" + (Buffer.from(b64url, "base64url").toString("hex") || "0"));
function modPow(base, exp, mod) {
  let result = 1n;
  base %= mod;
  for (; exp > 0n; exp >>= 1n) {
    if (exp & 1n) result = (result * base) % mod;
    base = (base * base) % mod;
  }
  return result;
}
// RSASSA-PKCS1-v1_5 of a SHA-256 digest with the private JWK.
function rsaSignDigest(jwk, digest) {
  const n = bigOf(jwk.n);
  const size = Buffer.from(jwk.n, "base64url").length;
  const t = Buffer.concat([Buffer.from("3031300d060960864801650304020105000420", "hex"), digest]);
  const em = Buffer.concat([Buffer.from([0, 1]), Buffer.alloc(size - t.length - 3, 0xff),
                            Buffer.from([0]), t]);
  const s = modPow(BigInt("0x" + em.toString("hex")), bigOf(jwk.d), n);
  return Buffer.from(s.toString(16).padStart(size * 2, "0"), "hex");
}
const kP256SPKIPrefix = Buffer.from("3059301306072a8648ce3d020106082a8648ce3d030107034200", "hex");
const extensionIdOf = (id) => [...id].map((b) => "abcdefghijklmnop"[b >> 4] + "abcdefghijklmnop"[b & 15]).join("");
const le32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };

async function rsaKey() {
  const keys = await subtle.generateKey(
    { name: "RSASSA-PKCS1-v1_5", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
      hash: "SHA-256" }, true, ["sign", "verify"]);
  return { rsa: true, spki: new Uint8Array(await subtle.exportKey("spki", keys.publicKey)),
           jwk: await subtle.exportKey("jwk", keys.privateKey) };
}
function p256Key() {
  const secret = p256.utils.randomSecretKey();
  return { rsa: false, secret,
           spki: new Uint8Array(Buffer.concat([kP256SPKIPrefix, p256.getPublicKey(secret, false)])) };
}
const proofOf = (key, digest) => key.rsa
  ? rsaSignDigest(key.jwk, digest)
  : p256.sign(digest, key.secret, { prehash: false, format: "der" });

export function register(fake) {
  const makers = {};
  // keys: node id -> {keys, certDer} of an enclave signer; crx: node id ->
  // the key of an extension signer.
  const state = { eifMode: "rs", crxMode: "ok", keys: new Map(), crx: new Map() };
  fake.onReset(() => {
    state.eifMode = "rs";
    state.crxMode = "ok";
    state.crx.clear();
    state.keys.clear();
  });

  const paramsOf = (typeName, json) => {
    const schema = fake.registry.getMessage(typeName);
    return b64(toBinary(schema, fromJson(schema, json, { registry: fake.registry })));
  };

  makers.CreateNitroEIFSigner = {
    async create(node) {
      const keys = await subtle.generateKey(kP384, true, ["sign", "verify"]);
      const { spki, der } = await selfSigned(keys, `qo fake enclave signer ${node.label}`);
      state.keys.set(node.id, { keys, certDer: der });
      const params = {
        keys: [{ keyId: b64(createHash("sha256").update(spki).digest().subarray(0, 16)),
                 spec: { signature: { ecdsa: "ECDSA_NIST_P384" } } }],
        signingCertificateDer: b64(der),
      };
      node.paramsB64 = paramsOf("quellora.enclaveservices.rawsign.v1.SigningKeyParams", params);
      node.paramsJSON = params;
    },
  };

  makers.SignNitroEIF = {
    log(request) {
      return { pcr0: pcr0Of(fromB64(request?.base?.tbs)) };
    },
    async release(request, record) {
      const held = state.keys.get(record.node.id);
      if (!held) {
        throw new ConnectError("the fake holds no key for this signer", Code.FailedPrecondition);
      }
      const tbs = fromB64(request?.base?.tbs);
      const sign = async (key) => new Uint8Array(await subtle.sign(kES384, key, tbs));
      let signature;
      switch (state.eifMode) {
        case "rs":
          signature = await sign(held.keys.privateKey);
          break;
        case "wrong-key": {
          const other = await subtle.generateKey(kP384, false, ["sign", "verify"]);
          signature = await sign(other.privateKey);
          break;
        }
        case "empty":
          signature = new Uint8Array(0);
          break;
        default: {
          // der: r written in 49 bytes (its top bit set); der-short-r: r
          // below 2^376, so fewer than 48 bytes.
          let rs;
          for (let i = 0; i < 20000; i++) {
            rs = await sign(held.keys.privateKey);
            if (state.eifMode === "der-short-r" ? rs[0] === 0 : rs[0] & 0x80) break;
          }
          signature = seq(derInt(rs.subarray(0, 48)), derInt(rs.subarray(48)));
          if (state.eifMode === "der-trailing") signature = Buffer.concat([signature, Buffer.from([0, 0])]);
        }
      }
      const result = fake.registry.getMessage("quellora.enclaveservices.rawsign.v1.SignResult");
      return toBinary(result, create(result, { signature }));
    },
  };

  makers.CreateChromeExtensionSigner = {
    async create(node, request) {
      const algorithm = request?.base?.algorithm ?? "SIGNING_KEY_ALGORITHM_RSA_2048";
      let key;
      let spec;
      if (algorithm === "SIGNING_KEY_ALGORITHM_RSA_2048") {
        key = await rsaKey();
        spec = { signature: { rsa: { bits: 2048, signatureScheme: "SIGNATURE_SCHEME_PKCS1V15" } } };
      } else if (algorithm === "SIGNING_KEY_ALGORITHM_ECDSA_P256") {
        key = p256Key();
        spec = { signature: { ecdsa: "ECDSA_NIST_P256" } };
      } else {
        throw new ConnectError(`a Chrome extension signer cannot use ${algorithm}`, Code.InvalidArgument);
      }
      state.crx.set(node.id, key);
      const keyId = b64(sha256(key.spki).subarray(0, 16));
      node.materials = [{ keyId, form: { privateKey: { spec, publicKey: b64(key.spki) } } }];
      const params = { keyId, spec, extensionId: extensionIdOf(sha256(key.spki).subarray(0, 16)) };
      node.paramsB64 = paramsOf("quellora.enclaveservices.crx3.v1.SignerParams", params);
      node.paramsJSON = params;
    },
  };

  makers.SignChromeExtension = {
    async release(request, record) {
      const key = state.crx.get(record.node.id);
      if (!key) throw new ConnectError("the fake holds no key for this signer", Code.FailedPrecondition);
      const mode = state.crxMode;
      const digest = fromB64(request?.base?.signedDataDigest);
      let id = sha256(key.spki).subarray(0, 16);
      let signature = Buffer.from(proofOf(key, digest));
      if (mode === "bad-signature") signature[signature.length - 1] ^= 0x01;
      const proofs = { sha256WithRsa: [], sha256WithEcdsa: [] };
      (key.rsa ? proofs.sha256WithRsa : proofs.sha256WithEcdsa).push(
        { publicKey: key.spki, signature });
      if (mode === "extra-bad-proof") {
        const other = await rsaKey();
        proofs.sha256WithRsa.push({ publicKey: other.spki, signature: randomBytes(256) });
      }
      if (mode === "other-key") id = sha256(p256Key().spki).subarray(0, 16);
      const headerType = fake.registry.getMessage("quellora.crx3.v1.CrxFileHeader");
      const header = toBinary(headerType, create(headerType, {
        ...proofs, signedHeaderData: Buffer.concat([Buffer.from([0x0a, 0x10]), id]),
      }));
      const prefix = Buffer.concat([
        Buffer.from(mode === "magic" ? "Cr23" : "Cr24"), le32(mode === "version" ? 2 : 3),
        le32(header.length + (mode === "length" ? 1 : 0)), header]);
      const result = fake.registry.getMessage("quellora.enclaveservices.crx3.v1.SignResult");
      return toBinary(result, create(result, {
        signature, crxFilePrefix: prefix,
        extensionId: mode === "other-id" ? "a".repeat(32) : extensionIdOf(sha256(key.spki).subarray(0, 16)),
      }));
    },
  };

  for (const [method, hooks] of Object.entries(makers)) registerMaker(fake, method, hooks);

  fake.control("POST", "/signers/crx", async (body) => {
    if (!kCRXModes.has(body?.mode)) throw { status: 400, message: `unknown crx mode ${JSON.stringify(body?.mode)}` };
    state.crxMode = body.mode;
    return {};
  });

  fake.control("POST", "/signers/eif", async (body) => {
    if (!kEIFModes.has(body?.mode)) throw { status: 400, message: `unknown eif mode ${JSON.stringify(body?.mode)}` };
    state.eifMode = body.mode;
    return {};
  });
}
