// Apple signing's outside parties: a PKI made after each reset (a root, a
// "Developer ID Certification Authority", a time-stamp CA and its TSA with
// a critical timeStamping usage), Developer ID leaves for a record's RSA key
// or a given one, and an RFC 3161 time-stamp authority on the plain port,
// which can be told to answer wrongly in the ways the table below lists.
// The replies are written byte by byte (apple/der.mjs).
//
// Raw routes (plain port):
//   POST /tsa, POST /ts01   a TimeStampReq in, a TimeStampResp out; /ts01 also
//                           answers requests proxied for the default server.
//                           The log entry gets `tsa` {content_type, user_agent,
//                           algorithm, imprint, params, nonce_hex, cert_req,
//                           policy, extensions}.
// Controls (JSON, under /_control/):
//   POST apple/leaf {path | spki_pem, kind: "application" | "installer"}
//        -> {chain_pem, leaf_pem, root_pem}
//   POST apple/tsa {mode, ...}   until the next reset:
//        ok | status {status, status_string?, fail_info?: [names]} |
//        content_type {content_type} | http {http_status} | size {size} |
//        ber | nonce | imprint | two-signers | other-root | eku |
//        expired {gen_time?} | not-signed-data | wrong-content
import "reflect-metadata";

import { createHash, createPublicKey, createPrivateKey, sign, webcrypto } from "node:crypto";

import * as x509 from "@peculiar/x509";

import * as der from "../apple/der.mjs";

x509.cryptoProvider.set(webcrypto);

const kRsa = { name: "RSASSA-PKCS1-v1_5", modulusLength: 2048,
               publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" };
const kOid = {
  sha256: "2.16.840.1.101.3.4.2.1",
  rsaEncryption: "1.2.840.113549.1.1.1",
  data: "1.2.840.113549.1.7.1",
  signedData: "1.2.840.113549.1.7.2",
  tstInfo: "1.2.840.113549.1.9.16.1.4",
  contentType: "1.2.840.113549.1.9.3",
  messageDigest: "1.2.840.113549.1.9.4",
  signingCertificateV2: "1.2.840.113549.1.9.16.2.47",
  policy: "1.2.3.4.1",
  codeSigning: "1.3.6.1.5.5.7.3.3",
  timeStamping: "1.3.6.1.5.5.7.3.8",
  packageSigning: "1.2.840.113635.100.4.13",
};
const kFailBits = {
  badAlg: 0, badRequest: 2, badDataFormat: 5, timeNotAvailable: 14, unacceptedPolicy: 15,
  unacceptedExtension: 16, addInfoNotAvailable: 17, systemFailure: 25,
};
const kModes = new Set(["ok", "status", "content_type", "http", "size", "ber", "nonce", "imprint",
                        "two-signers", "other-root", "eku", "expired", "not-signed-data",
                        "wrong-content"]);

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const sha256 = (bytes) => createHash("sha256").update(bytes).digest();
const badRequest = (message) => ({ status: 400, message });

let serialCounter = 100;

async function rsaKeys() {
  return webcrypto.subtle.generateKey(kRsa, true, ["sign", "verify"]);
}
// Node's key object of a WebCrypto private key, for signing DER by hand.
async function nodeKey(privateKey) {
  const pkcs8 = Buffer.from(await webcrypto.subtle.exportKey("pkcs8", privateKey));
  return createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" });
}

async function issue({ subject, issuer, publicKey, signingKey, ca, ekus, ekuCritical = true,
                       notBefore = new Date("2019-01-01T00:00:00Z"),
                       notAfter = new Date("2040-01-01T00:00:00Z") }) {
  const extensions = [
    new x509.BasicConstraintsExtension(!!ca, undefined, true),
    new x509.KeyUsagesExtension(
      ca ? x509.KeyUsageFlags.keyCertSign | x509.KeyUsageFlags.cRLSign
         : x509.KeyUsageFlags.digitalSignature, true),
  ];
  if (ekus) extensions.push(new x509.ExtendedKeyUsageExtension(ekus, ekuCritical));
  const params = {
    serialNumber: (++serialCounter).toString(16).padStart(4, "0"),
    notBefore, notAfter, signingAlgorithm: kRsa, extensions,
  };
  if (issuer === undefined) {
    return x509.X509CertificateGenerator.createSelfSigned({
      ...params, name: subject, keys: { publicKey, privateKey: signingKey } });
  }
  return x509.X509CertificateGenerator.create({
    ...params, subject, issuer: issuer.subject, publicKey, signingKey });
}

// The PKI: keys and certificates, and the TSA signers of each mode.
async function makePki() {
  const [root, ca, tsaca, tsa, outside] = await Promise.all(
    [rsaKeys(), rsaKeys(), rsaKeys(), rsaKeys(), rsaKeys()]);
  const rootCert = await issue({ subject: "CN=Test Root CA, O=Acme Test", publicKey: root.publicKey,
                                 signingKey: root.privateKey, ca: true });
  const caCert = await issue({ subject: "CN=Developer ID Certification Authority, O=Acme Test",
                               issuer: rootCert, publicKey: ca.publicKey,
                               signingKey: root.privateKey, ca: true });
  const tsacaCert = await issue({ subject: "CN=Test Time-Stamp CA, O=Acme Test", issuer: rootCert,
                                  publicKey: tsaca.publicKey, signingKey: root.privateKey, ca: true });
  const tsaSubject = "CN=Test TSA, O=Acme Test";
  const tsaCert = await issue({ subject: tsaSubject, issuer: tsacaCert, publicKey: tsa.publicKey,
                                signingKey: tsaca.privateKey, ekus: [kOid.timeStamping] });
  const ekuCert = await issue({ subject: tsaSubject, issuer: tsacaCert, publicKey: tsa.publicKey,
                                signingKey: tsaca.privateKey, ekus: [kOid.timeStamping],
                                ekuCritical: false });
  const expiredCert = await issue({ subject: tsaSubject, issuer: tsacaCert, publicKey: tsa.publicKey,
                                    signingKey: tsaca.privateKey, ekus: [kOid.timeStamping],
                                    notBefore: new Date("2020-01-01T00:00:00Z"),
                                    notAfter: new Date("2021-01-01T00:00:00Z") });
  const outsideCert = await issue({ subject: "CN=Outside Root", publicKey: outside.publicKey,
                                    signingKey: outside.privateKey, ca: true });
  const outsideCaCert = await issue({ subject: "CN=Test Time-Stamp CA, O=Acme Test",
                                      issuer: outsideCert, publicKey: tsaca.publicKey,
                                      signingKey: outside.privateKey, ca: true });
  const outsideTsaCert = await issue({ subject: tsaSubject, issuer: outsideCaCert,
                                       publicKey: tsa.publicKey, signingKey: tsaca.privateKey,
                                       ekus: [kOid.timeStamping] });
  const raw = (c) => new Uint8Array(c.rawData);
  const tsaKey = await nodeKey(tsa.privateKey);
  const signer = (cert, caCertOf) => ({ key: tsaKey, cert: raw(cert), chain: [raw(cert), raw(caCertOf)] });
  return {
    ca: { keys: ca, cert: caCert },
    root: rootCert,
    signers: {
      ok: signer(tsaCert, tsacaCert),
      eku: signer(ekuCert, tsacaCert),
      expired: signer(expiredCert, tsacaCert),
      "other-root": signer(outsideTsaCert, outsideCaCert),
    },
  };
}

// The issuer Name and serialNumber elements of a certificate.
function issuerSerial(certDer) {
  const tbs = der.children(der.read(certDer).content)[0];
  const fields = der.children(tbs.content);
  const at = fields[0].tag === 0xa0 ? 1 : 0;
  return { serial: fields[at].whole, issuer: fields[at + 2].whole };
}

// The fields of a TimeStampReq.
function parseQuery(body) {
  const fields = der.children(der.read(body).content);
  const imprint = der.children(fields[1].content);
  const alg = der.children(imprint[0].content);
  const out = {
    algorithm: der.oidText(alg[0].content), params: alg[1] ? hex(alg[1].whole) : null,
    imprintWhole: fields[1].whole, imprint: hex(imprint[1].content),
    policy: null, nonce: null, cert_req: false, extensions: null,
  };
  for (const f of fields.slice(2)) {
    if (f.tag === 0x06) out.policy = der.oidText(f.content);
    else if (f.tag === 0x02) out.nonce = f.content;
    else if (f.tag === 0x01) out.cert_req = f.content[0] !== 0;
    else if (f.tag === 0xa0) out.extensions = hex(f.whole);
  }
  return out;
}

function attribute(type, ...values) {
  return der.seq(der.oid(type), der.set(...values));
}

// A time-stamp token (ContentInfo of a SignedData) for a query.
function token(query, signer, mode, genTime) {
  const imprint = mode === "imprint"
    ? der.seq(der.seq(der.oid(kOid.sha256)), der.octets(sha256(Buffer.from("another signature"))))
    : query.imprintWhole;
  const nonce = query.nonce === null ? null
    : mode === "nonce" ? der.int(BigInt("0x" + (hex(query.nonce) || "0")) + 1n)
    : der.intBytes(query.nonce);
  const tst = der.seq(der.int(1), der.oid(query.policy ?? kOid.policy), imprint,
                      der.int(++serialCounter), der.generalizedTime(genTime),
                      ...(nonce ? [nonce] : []));
  const contentType = mode === "wrong-content" ? kOid.data : kOid.tstInfo;
  const signedAttrs = [
    attribute(kOid.contentType, der.oid(contentType)),
    attribute(kOid.messageDigest, der.octets(sha256(tst))),
    attribute(kOid.signingCertificateV2, der.seq(der.seq(der.seq(der.octets(sha256(signer.cert)))))),
  ];
  const attrSet = der.set(...signedAttrs);
  const signature = sign("sha256", attrSet, signer.key);
  const { issuer, serial } = issuerSerial(signer.cert);
  const signerInfo = der.seq(
    der.int(1), der.seq(issuer, serial), der.seq(der.oid(kOid.sha256)),
    der.tlv(0xa0, der.read(attrSet).content),
    der.seq(der.oid(kOid.rsaEncryption), der.nul()), der.octets(signature));
  const signers = mode === "two-signers" ? [signerInfo, signerInfo] : [signerInfo];
  const signedData = der.seq(
    der.int(3), der.set(der.seq(der.oid(kOid.sha256))),
    der.seq(der.oid(contentType), der.explicit(0, der.octets(tst))),
    ...(query.cert_req ? [der.tlv(0xa0, Buffer.concat(signer.chain))] : []),
    // Two equal signer infos: a SET OF keeps both.
    der.tlv(0x31, Buffer.concat(signers)));
  const outerType = mode === "not-signed-data" ? kOid.data : kOid.signedData;
  if (mode === "ber") return der.indefinite(0x30, Buffer.concat([der.oid(outerType), der.explicit(0, signedData)]));
  return der.seq(der.oid(outerType), der.explicit(0, signedData));
}

function statusInfo(status, strings = [], failInfo) {
  return der.seq(der.int(status), ...(strings.length ? [der.seq(...strings.map(der.utf8))] : []),
                 ...(failInfo ? [der.bits(failInfo)] : []));
}

// A reply of exactly `size` bytes: status 0 with a padded status string.
function sizedReply(tokenBytes, size) {
  let pad = Math.max(0, size - tokenBytes.length - 20);
  for (let i = 0; i < 16; i++) {
    const reply = der.seq(statusInfo(0, ["x".repeat(pad)]), tokenBytes);
    if (reply.length === size) return reply;
    pad = Math.max(0, pad + size - reply.length);
  }
  throw new Error(`no reply of exactly ${size} bytes`);
}

export function register(fake) {
  let pki = null;
  let mode = { mode: "ok" };
  fake.onReset(() => {
    pki = null;
    mode = { mode: "ok" };
  });
  const thePki = async () => (pki ??= await makePki());

  fake.control("POST", "/apple/leaf", async (body) => {
    const p = await thePki();
    let spki;
    if (body?.spki_pem) {
      spki = createPublicKey(body.spki_pem).export({ type: "spki", format: "der" });
    } else if (body?.path) {
      const [vaultId, ...labels] = String(body.path).split("/").filter((l) => l !== "");
      const record = fake.vaultRecords.byPath?.(vaultId, labels);
      if (!record) throw { status: 404, message: `no record ${body.path}` };
      const key = (record.node.materials ?? [])
        .map((m) => fake.keys.byId(new Uint8Array(Buffer.from(m.keyId, "base64"))))
        .find((k) => k?.word?.startsWith("rsa"));
      if (!key) throw badRequest(`${body.path} holds no RSA key`);
      spki = Buffer.from(key.publicKey);
    } else {
      throw badRequest("apple/leaf needs path or spki_pem");
    }
    const kind = body.kind ?? "application";
    if (kind !== "application" && kind !== "installer") throw badRequest(`unknown kind ${kind}`);
    const publicKey = await webcrypto.subtle.importKey("spki", spki, kRsa, true, ["verify"]);
    const leaf = await issue({
      subject: `CN=Developer ID ${kind === "application" ? "Application" : "Installer"}: Acme (TEAMID1234), OU=TEAMID1234, O=Acme`,
      issuer: p.ca.cert, publicKey, signingKey: p.ca.keys.privateKey,
      ekus: [kind === "application" ? kOid.codeSigning : kOid.packageSigning], ekuCritical: false,
      notBefore: new Date("2025-01-01T00:00:00Z"), notAfter: new Date("2035-01-01T00:00:00Z"),
    });
    const pem = (c) => c.toString("pem") + "\n";
    return { chain_pem: pem(leaf) + pem(p.ca.cert) + pem(p.root), leaf_pem: pem(leaf),
             root_pem: pem(p.root) };
  });

  fake.control("POST", "/apple/tsa", async (body) => {
    if (!kModes.has(body?.mode)) throw badRequest(`unknown mode ${JSON.stringify(body?.mode)}`);
    for (const name of body.fail_info ?? []) {
      if (kFailBits[name] === undefined) throw badRequest(`unknown failure ${name}`);
    }
    mode = { ...body };
    return mode;
  });

  const answer = async (req) => {
    const p = await thePki();
    let query;
    try {
      query = parseQuery(req.body);
    } catch (e) {
      return { status: 400, body: `not a time-stamp query: ${e.message}\n` };
    }
    if (req.call) {
      req.call.tsa = {
        content_type: req.headers["content-type"] ?? "", user_agent: req.headers["user-agent"] ?? "",
        algorithm: query.algorithm, imprint: query.imprint, params: query.params,
        nonce_hex: query.nonce === null ? null : hex(query.nonce), cert_req: query.cert_req,
        policy: query.policy, extensions: query.extensions,
      };
    }
    const m = mode.mode;
    const reply = (bytes, type = "application/timestamp-reply") =>
      ({ status: 200, headers: { "content-type": type }, body: bytes });
    if (m === "http") return { status: mode.http_status ?? 503, body: "" };
    if (m === "status") {
      return reply(der.seq(statusInfo(mode.status ?? 2, mode.status_string ? [mode.status_string] : [],
                                      mode.fail_info?.map((n) => kFailBits[n]))));
    }
    const signer = p.signers[m] ?? p.signers.ok;
    const genTime = m === "expired" && mode.gen_time ? new Date(mode.gen_time) : new Date();
    const t = token(query, signer, m, genTime);
    if (m === "size") return reply(sizedReply(t, mode.size));
    if (m === "ber") return reply(der.indefinite(0x30, Buffer.concat([statusInfo(0), t])));
    return reply(der.seq(statusInfo(0), t), m === "content_type" ? mode.content_type : undefined);
  };
  fake.route("POST", "/tsa", answer, { plain: true });
  fake.route("POST", "/ts01", answer, { plain: true });
}
