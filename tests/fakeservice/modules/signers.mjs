// The signers of the vault use service: records that hold a key the fake
// made, and the signatures they release. They fill the vault use module's
// hooks (fake.vaultUse.makers).
//
//   CreateNitroEIFSigner: a P-384 key (WebCrypto) and a self-signed
//     ecdsa-with-SHA384 certificate of it; the record's params are
//     SigningKeyParams {keys [{key_id, spec ECDSA_NIST_P384}],
//     signing_certificate_der}.
//   SignNitroEIF: ES384 over the request's tbs, in the form the eif mode
//     says; the call's log entry gets pcr0 (hex) read from tbs, or null.
//
// Controls (JSON, under /_control/):
//   POST signers/eif {mode}   rs | der | der-short-r | der-trailing |
//                             wrong-key | empty
// A signer whose key the fake does not hold (a record that POST records
// made) answers failed_precondition.
import { create, toBinary, fromJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { randomBytes, webcrypto, createHash } from "node:crypto";

const subtle = webcrypto.subtle;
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

export function register(fake) {
  fake.vaultUse ??= { makers: {} };
  const makers = fake.vaultUse.makers;
  const state = { eifMode: "rs", keys: new Map() }; // node id -> {keys, certDer}
  fake.onReset(() => {
    state.eifMode = "rs";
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

  fake.control("POST", "/signers/eif", async (body) => {
    if (!kEIFModes.has(body?.mode)) throw { status: 400, message: `unknown eif mode ${JSON.stringify(body?.mode)}` };
    state.eifMode = body.mode;
    return {};
  });
}
