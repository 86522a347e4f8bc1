// The SSH module's certificates as another SSH library reads them: sshpk
// parses every certificate the fake mints, checks its signature under the
// authority's key and sees the fields the principal or request decided.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { fromBinary } from "@bufbuild/protobuf";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import sshpk from "sshpk";

import { Fake, tempDir } from "../lib/core.mjs";
import * as keys from "../modules/keys.mjs";
import * as ssh from "../modules/ssh.mjs";
import * as vault from "../modules/vault.mjs";
import * as vaultuse from "../modules/vaultuse.mjs";
import { blobOfKey, certify, lineOf, readCert } from "../ssh/cert.mjs";

const kVault = "7HdeF3kQm9WxLp2Z";
let fake, client, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  for (const mod of [keys, ssh, vault, vaultuse]) mod.register(fake);
  await fake.listen();
  client = createClient(fake.registry.getService("quellora.vaultuse.v1.VaultUseService"),
    createConnectTransport({ baseUrl: fake.url, httpVersion: "1.1",
                             nodeOptions: { ca: fs.readFileSync(fake.caFile) } }));
});

after(() => {
  fake.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function control(method, path, body) {
  const res = await fetch(`${fake.plainUrl}/_control${path}`, {
    method, headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${path}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

const userKey = sshpk.generatePrivateKey("ecdsa", { curve: "nistp256" });
const userLine = userKey.toPublic().toString("ssh");

// A minted certificate out of a released MintCertificateResult.
function certOf(response) {
  const result = fromBinary(fake.registry.getMessage("quellora.enclaveservices.ssh.v2.MintCertificateResult"),
                            response.outcome.union.value.value.value);
  return { line: result.certificate, authority: result.authorityPublicKey };
}

async function mintPrincipal(principalId, seconds, publicKey = userLine) {
  const now = Math.floor(Date.now() / 1000) - 60;
  return client.mintSSHPrincipalCert({ base: {
    vaultId: kVault, principalId,
    input: { publicKey, validAfter: { seconds: BigInt(now) }, validBefore: { seconds: BigInt(now + seconds) } },
  } });
}

test("principal certificates verify under each authority algorithm", async () => {
  for (const alg of ["ed25519", "ecdsa-p256", "ecdsa-p384", "ecdsa-p521", "rsa-2048"]) {
    const authority = await control("POST", "/ssh/authority", { path: `${kVault}/open/auth-${alg}`, alg });
    const principal = await control("POST", "/ssh/principal", {
      path: `${kVault}/open/dev-${alg}`, authority: `${kVault}/open/auth-${alg}`, user: "deploy",
      lifetime: "8h", key_id: "fixed-id", permit: ["pty", "agent-forwarding"],
      force_command: "/bin/true", source_address: ["10.0.0.0/8"],
    });
    const { line, authority: authorityLine } = certOf(await mintPrincipal(principal.id, 8 * 3600));
    assert.equal(authorityLine, authority.keys[0].public_key);
    const cert = sshpk.parseCertificate(line, "openssh");
    const ca = sshpk.parseKey(authority.keys[0].public_key, "ssh");
    assert.ok(cert.isSignedByKey(ca), alg);
    assert.equal(cert.subjectKey.fingerprint("sha256").toString(), userKey.fingerprint("sha256").toString());
    assert.deepEqual(cert.subjects.map((s) => s.uid), ["deploy"]);
    assert.equal((cert.validUntil - cert.validFrom) / 1000, 8 * 3600);
    const fields = readCert(Buffer.from(line.split(" ")[1], "base64"));
    assert.equal(fields.type, 1);
    assert.equal(fields.keyId, "fixed-id");
    assert.deepEqual(fields.extensions, { "permit-agent-forwarding": "", "permit-pty": "" });
    assert.deepEqual(fields.criticalOptions, { "force-command": "/bin/true", "source-address": "10.0.0.0/8" });
  }
});

test("a window the lifetime does not allow is refused at the call", async () => {
  await control("POST", "/ssh/authority", { path: `${kVault}/open/auth` });
  const fixed = await control("POST", "/ssh/principal", {
    path: `${kVault}/open/fixed`, authority: `${kVault}/open/auth`, user: "u", lifetime: "8h" });
  const range = await control("POST", "/ssh/principal", {
    path: `${kVault}/open/range`, authority: `${kVault}/open/auth`, user: "u",
    lifetime: { min: "1h", max: "12h", default: "30m" } });
  const none = await control("POST", "/ssh/principal", {
    path: `${kVault}/open/none`, authority: `${kVault}/open/auth`, user: "u", lifetime: null });
  for (const [id, seconds, ok] of [[fixed.id, 3600, false], [fixed.id, 8 * 3600, true],
    [range.id, 3600, true], [range.id, 12 * 3600, true], [range.id, 1800, false],
    [range.id, 13 * 3600, false], [none.id, 3600, false]]) {
    const call = mintPrincipal(id, seconds);
    if (ok) await call;
    else await assert.rejects(call, undefined, `${id} ${seconds}`);
  }
});

test("mint modes bend the next certificate only", async () => {
  await control("POST", "/ssh/authority", { path: `${kVault}/open/auth-m` });
  const p = await control("POST", "/ssh/principal", {
    path: `${kVault}/open/m`, authority: `${kVault}/open/auth-m`, user: "u", lifetime: "1h" });
  const now = Math.floor(Date.now() / 1000);
  const checks = {
    host: (f) => assert.equal(f.type, 2),
    "other-key": (f) => assert.notEqual(lineOf(f.keyBlob), userLine.split(" ").slice(0, 2).join(" ")),
    "no-principal": (f) => assert.deepEqual(f.principals, []),
    forever: (f) => assert.equal(f.validBefore, 0xffffffffffffffffn),
    far: (f) => assert.ok(f.validBefore - BigInt(now) >= 1n << 32n),
    expired: (f) => assert.ok(f.validBefore < BigInt(now)),
  };
  for (const [mode, check] of Object.entries(checks)) {
    await control("POST", "/ssh/mint", { mode });
    const { line } = certOf(await mintPrincipal(p.id, 3600));
    check(readCert(Buffer.from(line.split(" ")[1], "base64")));
  }
  await control("POST", "/ssh/mint", { mode: "plain-key" });
  assert.equal(certOf(await mintPrincipal(p.id, 3600)).line, userLine.split(" ").slice(0, 2).join(" "));
  await control("POST", "/ssh/mint", { mode: "garbage" });
  const garbage = await mintPrincipal(p.id, 3600);
  assert.throws(() => certOf(garbage));
  // The mode was used up: the next one is whole.
  const { line } = certOf(await mintPrincipal(p.id, 3600));
  assert.deepEqual(readCert(Buffer.from(line.split(" ")[1], "base64")).principals, ["u"]);
  const records = await control("GET", "/ssh/records");
  assert.equal(records.find((r) => r.id === p.id).minted.length, 9);
});

test("MintSSHCert signs what the request names under the chosen CA key", async () => {
  const ca = await control("POST", "/ssh/ca", { path: `${kVault}/open/ca`, algs: ["ed25519", "ecdsa-p256"] });
  const now = Math.floor(Date.now() / 1000);
  const base = {
    vaultId: kVault, caId: ca.id, publicKey: userLine, isUserCertificate: false,
    validPrincipals: ["127.0.0.1", "host.example.test"], keyId: "host-1",
    validAfter: { seconds: BigInt(now - 300) }, validBefore: { seconds: BigInt(now + 3600) },
  };
  await assert.rejects(client.mintSSHCert({ base }), /2 keys/);
  const key = ca.keys[1];
  const res = await client.mintSSHCert({ base: { ...base, caKeyId: Buffer.from(key.key_id, "hex") } });
  const { line } = certOf(res);
  const cert = sshpk.parseCertificate(line, "openssh");
  assert.ok(cert.isSignedByKey(sshpk.parseKey(key.public_key, "ssh")));
  assert.deepEqual(cert.subjects.map((s) => s.type), ["host", "host"]);
  const fields = readCert(Buffer.from(line.split(" ")[1], "base64"));
  assert.deepEqual(fields.principals, ["127.0.0.1", "host.example.test"]);
  assert.equal(fields.keyId, "host-1");
  assert.equal(fields.validAfter, BigInt(now - 300));
});

test("the encoder's certificates read back through sshpk, options sorted", async () => {
  const caKey = await fake.keys.make("ed25519");
  const blob = Buffer.from(userLine.split(" ")[1], "base64");
  const { line } = await certify(blob, caKey, {
    principals: ["a", "b"], validAfter: 10n, validBefore: 20n, serial: 7n,
    extensions: { "permit-pty": "", "permit-X11-forwarding": "" },
  });
  const cert = sshpk.parseCertificate(line, "openssh");
  assert.ok(cert.isSignedByKey(sshpk.parseKey(lineOf(blobOfKey(caKey)), "ssh")));
  assert.equal(cert.serial.toString("hex"), "0000000000000007");
  assert.deepEqual(Object.keys(readCert(Buffer.from(line.split(" ")[1], "base64")).extensions),
                   ["permit-X11-forwarding", "permit-pty"]);
});
