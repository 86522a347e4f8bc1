// The OpenPGP module's keys, signatures, session keys and edits, read back
// by OpenPGP.js and by gpg, and its hand-made ML-KEM-768+X25519 subkeys
// checked against @noble/hashes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import * as openpgp from "openpgp";
import { sha1 } from "@noble/hashes/legacy.js";
import { fromBinary } from "@bufbuild/protobuf";

import { Fake, tempDir } from "../lib/core.mjs";
import * as vault from "../modules/vault.mjs";
import * as vaultuse from "../modules/vaultuse.mjs";
import * as pgp from "../modules/openpgp.mjs";

const V = "7HdeF3kQm9WxLp2Z";
let fake, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  vault.register(fake);
  vaultuse.register(fake);
  pgp.register(fake);
});

after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

async function control(method, route, body = {}, query = {}) {
  for (const c of fake.controls) {
    const m = route.match(c.re);
    if (!m || c.method !== method) continue;
    return c.handler(body, {}, new URLSearchParams(query));
  }
  throw new Error(`no control ${route}`);
}
const maker = (method) => fake.vaultUseMakers.get(method);
const record = (p) => fake.vaultRecords.byPath(V, p.split("/"));
const paramsOf = (p) => record(p).node.paramsJSON;
const b64 = (bytes) => Buffer.from(bytes).toString("base64");

function gpg(home, args, input) {
  return execFileSync("gpg", ["--batch", "--no-tty", "--quiet", "--homedir", home, ...args],
                      { input, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"] });
}
function gpgHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "fake-gpg-"));
  fs.chmodSync(home, 0o700);
  return home;
}

test("created keys read back in OpenPGP.js and gpg, with their params and materials", async () => {
  const request = { base: { vaultId: V, primaryAlgorithm: "PRIMARY_ALGORITHM_ECDSA_P384",
                            subkeyAlgorithms: ["SUBKEY_ALGORITHM_ECDH_P384", "SUBKEY_ALGORITHM_RSA_3072"],
                            userIds: ["Ana Lima <ana@example.com>"], expiryTime: 1832889600 } };
  await maker("CreateOpenPGPKey").check(request, null, {});
  const out = await maker("CreateOpenPGPKey").make(request, null, new Date(), {});
  const params = out.params;
  assert.equal(params.subkeys.length, 2);
  assert.deepEqual(params.subkeys.map((s) => s.algorithm),
                   ["SUBKEY_ALGORITHM_ECDH_P384", "SUBKEY_ALGORITHM_RSA_3072"]);
  assert.ok(!params.transferablePublicKey.includes("Comment"));
  const home = gpgHome();
  try {
    gpg(home, ["--import"], params.transferablePublicKey);
    const listing = gpg(home, ["--with-colons", "--list-keys"]);
    assert.match(listing, /^pub:[^:]*:384:19:/m);
    assert.match(listing, /^pub:(?:[^:]*:){5}1832889600:/m);
    assert.match(listing, /^sub:[^:]*:384:18:/m);
    assert.match(listing, /^sub:[^:]*:3072:1:/m);
    assert.match(listing, /^uid:(?:[^:]*:){8}Ana Lima <ana@example.com>:/m);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  // Each subkey's material is bound under its key id.
  const ids = new Set(out.materials.map((m) => m.keyId));
  for (const s of params.subkeys) assert.ok(ids.has(s.keyId));
  // Without a user ID, or with an ML-KEM subkey alone, the create is refused.
  await assert.rejects(async () => maker("CreateOpenPGPKey").check({ base: { userIds: [] } }), /at least one user ID/);
  await assert.rejects(async () => maker("CreateOpenPGPKey").check({
    base: { userIds: ["A"], subkeyAlgorithms: ["SUBKEY_ALGORITHM_MLKEM768_X25519"] } }), /classical encryption subkey/);
});

test("ML-KEM-768+X25519 subkeys: their fingerprint is the SHA-1 of their body", async () => {
  const made = await control("POST", "/openpgp/keys",
                             { path: `${V}/open/pq`, subkeys: ["mlkem768-x25519", "cv25519"] });
  assert.equal(made.subkeys.length, 2);
  const pq = made.subkeys.find((s) => s.algorithm === "SUBKEY_ALGORITHM_MLKEM768_X25519");
  const params = paramsOf("open/pq");
  const entry = params.subkeys.find((s) => s.algorithm === "SUBKEY_ALGORITHM_MLKEM768_X25519");
  const materials = new Map(record("open/pq").node.materials.map((m) => [m.keyId, Buffer.from(m.form.privateKey.publicKey, "base64")]));
  const x = materials.get(entry.keyId);
  const k = materials.get(entry.mlkemKeyId);
  assert.equal(x.length, 32);
  assert.equal(k.length, 1184);
  const t = Number(entry.creationTime);
  const body = Buffer.concat([Buffer.from([4, t >>> 24, (t >>> 16) & 255, (t >>> 8) & 255, t & 255, 35]), x, k]);
  const hashable = Buffer.concat([Buffer.from([0x99, body.length >> 8, body.length & 255]), body]);
  assert.equal(Buffer.from(sha1(hashable)).toString("hex").toUpperCase(), pq.fingerprint);
  // gpg 2.2 keeps the classical subkey.
  const home = gpgHome();
  try {
    gpg(home, ["--import"], params.transferablePublicKey);
    assert.match(gpg(home, ["--with-colons", "--list-keys"]), /^sub:[^:]*:255:18:/m);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
  // The module's algorithm-35 message is answered with its session key.
  const msg = await control("POST", "/openpgp/message",
                            { path: `${V}/open/pq`, plaintext_b64: b64(Buffer.from("pq")), to: pq.fingerprint });
  const bytes = Buffer.from(msg.message_b64, "base64");
  const len = bytes[1] < 192 ? bytes[1] : ((bytes[1] - 192) << 8) + bytes[2] + 192;
  const head = bytes[1] < 192 ? 2 : 3;
  const pkesk = bytes.subarray(0, head + len);
  assert.equal(pkesk[head + 9], 35);
  const rec = record("open/pq");
  const released = await maker("DecryptOpenPGP").make({ base: { pkesk: b64(pkesk) } }, rec);
  const result = fromBinary(fake.registry.getMessage("quellora.enclaveservices.openpgp.v1.DecryptSessionKeyResult"), released);
  assert.equal(`${result.symAlgo}:${Buffer.from(result.sessionKey).toString("hex").toUpperCase()}`, msg.session_key);
});

test("signatures and session keys of a created key, checked by OpenPGP.js", async () => {
  await control("POST", "/openpgp/keys", { path: `${V}/open/k`, sign_subkey: false });
  const rec = record("open/k");
  const publicKey = await openpgp.readKey({ armoredKey: paramsOf("open/k").transferablePublicKey });
  for (const [sigType, doc] of [[0, "binary\n"], [1, "text\nlines\n"]]) {
    const out = await maker("SignOpenPGP").make({ base: { document: b64(Buffer.from(doc)), sigType } }, rec);
    const result = fromBinary(fake.registry.getMessage("quellora.enclaveservices.openpgp.v1.SignResult"), out);
    const signature = await openpgp.readSignature({ binarySignature: result.signaturePacket });
    assert.equal(signature.packets[0].signatureType, sigType);
    const message = sigType ? await openpgp.createMessage({ text: doc.replaceAll("\n", "\r\n") })
                            : await openpgp.createMessage({ binary: Buffer.from(doc) });
    const { signatures } = await openpgp.verify({ message, signature, verificationKeys: publicKey });
    await signatures[0].verified;
  }
  for (const body of [{ body: "seipd1", compress: "zlib" }, { body: "seipd2", mode: "eax", chunk: 0 },
                      { body: "aead", mode: "gcm" }]) {
    const msg = await control("POST", "/openpgp/message", { path: `${V}/open/k`, plaintext_b64: b64(Buffer.from("hi")), ...body });
    const bytes = Buffer.from(msg.message_b64, "base64");
    const pkesk = bytes.subarray(0, 2 + bytes[1]);
    const released = await maker("DecryptOpenPGP").make({ base: { pkesk: b64(pkesk) } }, rec);
    const result = fromBinary(fake.registry.getMessage("quellora.enclaveservices.openpgp.v1.DecryptSessionKeyResult"), released);
    assert.equal(`${result.symAlgo}:${Buffer.from(result.sessionKey).toString("hex").toUpperCase()}`, msg.session_key);
  }
  await assert.rejects(maker("DecryptOpenPGP").check({ base: { pkesk: b64(Buffer.from([0xc1, 12, 3, 1, 2, 3, 4, 5, 6, 7, 8, 18, 0, 0])) } }, rec, {}),
                       /no subkey/);
});

test("edits write a new revision that gpg reads", async () => {
  await control("POST", "/openpgp/keys", { path: `${V}/open/e`, subkeys: ["cv25519", "cv25519"] });
  const rec = record("open/e");
  const run = (method, base) => maker(method).make({ base: { vaultId: V, keyId: rec.node.id, ...base } }, rec);
  const [first, second] = paramsOf("open/e").subkeys;
  await run("AddOpenPGPSubkey", { subkeyAlgorithm: "SUBKEY_ALGORITHM_ECDH_P256" });
  await run("RevokeOpenPGPSubkey", { subkeyKeyId: first.keyId, reasonCode: 1, reasonText: "replaced" });
  await run("AddOpenPGPUID", { userId: "Bo <bo@example.com>" });
  await run("RevokeOpenPGPUID", { userId: "Ana Lima <ana@example.com>", reasonCode: 32 });
  await run("SetOpenPGPExpiry", { target: "OPENPGP_EXPIRY_TARGET_ENCRYPTION_SUBKEY", subkeyKeyId: second.keyId, expiryTime: 1893456000 });
  const out = await run("SetOpenPGPExpiry", { target: "OPENPGP_EXPIRY_TARGET_PRIMARY", expiryTime: 1893456000 });
  assert.equal(out.revision, 7);
  const params = paramsOf("open/e");
  assert.deepEqual(params.subkeys.map((s) => s.revoked), [true, false, false]);
  assert.equal(params.userId, "Bo <bo@example.com>");
  const home = gpgHome();
  try {
    gpg(home, ["--import"], params.transferablePublicKey);
    const listing = gpg(home, ["--with-colons", "--list-keys"]);
    assert.match(listing, /^pub:[^:]*:255:22:(?:[^:]*:){2}1893456000:/m);
    assert.match(listing, /^sub:r:/m);
    assert.match(listing, /^sub:[^:r]*:255:18:(?:[^:]*:){2}1893456000:/m);
    assert.match(listing, /^uid:r:(?:[^:]*:){7}Ana Lima/m);
    assert.match(listing, /^sub:[^:]*:256:18:/m);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
