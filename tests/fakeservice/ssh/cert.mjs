// OpenSSH key blobs, authorized_keys lines and v01 certificates, written
// from the certificate format OpenSSH documents (PROTOCOL.certkeys): the
// fake's own encoder, independent of qo's SSH library.
import { createHash, createPublicKey, randomBytes } from "node:crypto";

const enc = new TextEncoder();

// --- writing ---

export function u32(n) {
  const out = Buffer.alloc(4);
  out.writeUInt32BE(n >>> 0);
  return out;
}

export function u64(n) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(n));
  return out;
}

// A length-prefixed string of bytes or text.
export function str(value) {
  const bytes = typeof value === "string" ? Buffer.from(enc.encode(value)) : Buffer.from(value);
  return Buffer.concat([u32(bytes.length), bytes]);
}

// An mpint of unsigned big-endian bytes: no leading zeros, one zero byte
// before a set high bit, nothing for zero.
export function mpint(bytes) {
  let b = Buffer.from(bytes);
  let i = 0;
  while (i < b.length && b[i] === 0) i++;
  b = b.subarray(i);
  if (b.length > 0 && b[0] & 0x80) b = Buffer.concat([Buffer.from([0]), b]);
  return str(b);
}

// --- reading ---

// Reads length-prefixed strings from a blob; throws at the end.
export class Reader {
  constructor(bytes) {
    this.b = Buffer.from(bytes);
    this.at = 0;
  }
  u32() {
    if (this.at + 4 > this.b.length) throw new Error("the blob ends early");
    const n = this.b.readUInt32BE(this.at);
    this.at += 4;
    return n;
  }
  u64() {
    if (this.at + 8 > this.b.length) throw new Error("the blob ends early");
    const n = this.b.readBigUInt64BE(this.at);
    this.at += 8;
    return n;
  }
  bytes() {
    const n = this.u32();
    if (this.at + n > this.b.length) throw new Error("the blob ends early");
    const out = this.b.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  text() {
    return this.bytes().toString("utf8");
  }
  rest() {
    const out = this.b.subarray(this.at);
    this.at = this.b.length;
    return out;
  }
  done() {
    return this.at === this.b.length;
  }
}

// An authorized_keys line: {type, blob, comment}; throws on anything else.
export function parseLine(line) {
  const parts = String(line ?? "").trim().split(/\s+/);
  if (parts.length < 2) throw new Error("not an authorized_keys line");
  const blob = Buffer.from(parts[1], "base64");
  if (blob.length === 0 || blob.toString("base64").replace(/=+$/, "") !== parts[1].replace(/=+$/, "")) {
    throw new Error("the key is not base64");
  }
  const type = new Reader(blob).text();
  if (type !== parts[0]) throw new Error(`the line names ${parts[0]} but holds ${type}`);
  return { type, blob, comment: parts.slice(2).join(" ") };
}

export const lineOf = (blob) => `${new Reader(blob).text()} ${Buffer.from(blob).toString("base64")}`;

// "SHA256:" and the unpadded base64 of the SHA-256 of a blob.
export const fingerprint = (blob) =>
  `SHA256:${createHash("sha256").update(blob).digest("base64").replace(/=+$/, "")}`;

// --- keys of the fake's key maker ---

const kCurves = {
  "ecdsa-p256": ["nistp256", "ecdsa-sha2-nistp256"],
  "ecdsa-p384": ["nistp384", "ecdsa-sha2-nistp384"],
  "ecdsa-p521": ["nistp521", "ecdsa-sha2-nistp521"],
};

// The SSH public key blob of a key made by fake.keys.make (its word and
// public key: raw Ed25519, or a DER SubjectPublicKeyInfo).
export function blobOfKey(key) {
  if (key.word === "ed25519") return Buffer.concat([str("ssh-ed25519"), str(key.publicKey)]);
  const jwk = createPublicKey({ key: Buffer.from(key.publicKey), format: "der", type: "spki" })
    .export({ format: "jwk" });
  if (kCurves[key.word]) {
    const [curve, type] = kCurves[key.word];
    const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, "base64url"),
                                 Buffer.from(jwk.y, "base64url")]);
    return Buffer.concat([str(type), str(curve), str(point)]);
  }
  if (/^rsa-/.test(key.word)) {
    return Buffer.concat([str("ssh-rsa"), mpint(Buffer.from(jwk.e, "base64url")),
                          mpint(Buffer.from(jwk.n, "base64url"))]);
  }
  throw new Error(`a ${key.word} key has no SSH form`);
}

// r and s of a DER ECDSA signature.
function derRS(der) {
  const b = Buffer.from(der);
  let at = 0;
  const len = () => {
    let n = b[at++];
    if (n & 0x80) {
      const k = n & 0x7f;
      n = 0;
      for (let i = 0; i < k; i++) n = (n << 8) | b[at++];
    }
    return n;
  };
  if (b[at++] !== 0x30) throw new Error("not a DER signature");
  len();
  const ints = [];
  for (let i = 0; i < 2; i++) {
    if (b[at++] !== 0x02) throw new Error("not a DER signature");
    const n = len();
    ints.push(b.subarray(at, at + n));
    at += n;
  }
  return ints;
}

// The SSH signature blob of data signed with a fake.keys key.
export async function sshSign(key, data) {
  const sig = Buffer.from(await key.sign(new Uint8Array(data), { prehashed: false }));
  if (key.word === "ed25519") return Buffer.concat([str("ssh-ed25519"), str(sig)]);
  if (kCurves[key.word]) {
    const [rr, ss] = derRS(sig);
    return Buffer.concat([str(kCurves[key.word][1]), str(Buffer.concat([mpint(rr), mpint(ss)]))]);
  }
  // The key maker's RSA keys sign PKCS #1 v1.5 over SHA-256.
  return Buffer.concat([str("rsa-sha2-256"), str(sig)]);
}

// --- certificates ---

export const kUserCert = 1;
export const kHostCert = 2;
export const kForever = 0xffffffffffffffffn;

// Name/value pairs, sorted by name as the format requires; a value is a
// string inside the data string, an empty value no data at all.
function options(map) {
  const names = Object.keys(map ?? {}).sort();
  return Buffer.concat(names.map((n) => {
    const v = map[n];
    return Buffer.concat([str(n), str(v === "" || v === undefined || v === null ? Buffer.alloc(0) : str(v))]);
  }));
}

// A v01 certificate of the public key blob `keyBlob`, signed by `caKey` (a
// fake.keys key): its authorized_keys line and its blob.
export async function certify(keyBlob, caKey, {
  type = kUserCert, serial = 0n, keyId = "", principals = [], validAfter = 0n,
  validBefore = kForever, criticalOptions = {}, extensions = {}, comment = "",
} = {}) {
  const key = new Reader(keyBlob);
  const keyType = key.text();
  if (keyType.endsWith("-cert-v01@openssh.com")) throw new Error("a certificate cannot be certified again");
  const fields = key.rest();
  const certType = `${keyType}-cert-v01@openssh.com`;
  const body = Buffer.concat([
    str(certType), str(randomBytes(32)), fields, u64(serial), u32(type), str(keyId),
    str(Buffer.concat(principals.map((p) => str(p)))), u64(validAfter), u64(validBefore),
    str(options(criticalOptions)), str(options(extensions)), str(Buffer.alloc(0)),
    str(blobOfKey(caKey)),
  ]);
  const blob = Buffer.concat([body, str(await sshSign(caKey, body))]);
  const line = `${certType} ${blob.toString("base64")}${comment ? ` ${comment}` : ""}`;
  return { blob, line };
}

// The fields of a certificate blob that tests look at.
export function readCert(blob) {
  const r = new Reader(blob);
  const certType = r.text();
  if (!certType.endsWith("-cert-v01@openssh.com")) throw new Error(`${certType} is no certificate`);
  r.bytes(); // nonce
  const keyType = certType.replace("-cert-v01@openssh.com", "");
  const keyFields = [];
  const count = { "ssh-ed25519": 1, "ssh-rsa": 2 }[keyType] ?? 2;
  for (let i = 0; i < count; i++) keyFields.push(r.bytes());
  const keyBlob = Buffer.concat([str(keyType), ...keyFields.map((f) => str(f))]);
  const serial = r.u64();
  const type = r.u32();
  const keyId = r.text();
  const pr = new Reader(r.bytes());
  const principals = [];
  while (!pr.done()) principals.push(pr.text());
  const validAfter = r.u64();
  const validBefore = r.u64();
  const readOptions = (bytes) => {
    const o = new Reader(bytes);
    const out = {};
    while (!o.done()) {
      const name = o.text();
      const data = o.bytes();
      out[name] = data.length ? new Reader(data).text() : "";
    }
    return out;
  };
  const criticalOptions = readOptions(r.bytes());
  const extensions = readOptions(r.bytes());
  r.bytes(); // reserved
  const caBlob = r.bytes();
  r.bytes(); // signature
  return { certType, keyBlob, serial, type, keyId, principals, validAfter, validBefore,
           criticalOptions, extensions, caBlob };
}
