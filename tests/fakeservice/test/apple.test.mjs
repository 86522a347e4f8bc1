// The Apple module's outside parties, checked with the openssl tool: a leaf
// issued for a given key chains to the root, and the time-stamp authority's
// tokens verify with `openssl ts -verify` (which needs the ESS signing
// certificate attribute) in the plain modes and fail in the broken ones.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { generateKeyPairSync } from "node:crypto";

import { Fake, tempDir } from "../lib/core.mjs";
import { register } from "../modules/apple.mjs";

let fake, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  register(fake);
  await fake.listen();
});

after(async () => {
  await fake.close?.();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function control(p, body) {
  const res = await fetch(`${fake.plainUrl}/_control${p}`, {
    method: "POST", body: JSON.stringify(body ?? {}), headers: { "content-type": "application/json" },
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

const file = (name) => path.join(dir, name);
const openssl = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "pipe", "pipe"] }).toString();

async function stamp(data) {
  fs.writeFileSync(file("data.bin"), data);
  openssl("ts", "-query", "-data", file("data.bin"), "-sha256", "-cert", "-out", file("q.tsq"));
  const res = await fetch(`${fake.plainUrl}/tsa`, {
    method: "POST", body: fs.readFileSync(file("q.tsq")),
    headers: { "content-type": "application/timestamp-query" },
  });
  assert.equal(res.status, 200);
  fs.writeFileSync(file("r.tsr"), Buffer.from(await res.arrayBuffer()));
}

function verifies() {
  try {
    return openssl("ts", "-verify", "-in", file("r.tsr"), "-data", file("data.bin"),
                   "-CAfile", file("root.pem")).includes("Verification: OK");
  } catch {
    return false;
  }
}

test("a leaf for a given key chains to the root", async () => {
  await control("/reset");
  const { publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const leaf = await control("/apple/leaf", {
    spki_pem: publicKey.export({ type: "spki", format: "pem" }), kind: "installer" });
  fs.writeFileSync(file("chain.pem"), leaf.chain_pem);
  fs.writeFileSync(file("root.pem"), leaf.root_pem);
  fs.writeFileSync(file("leaf.pem"), leaf.leaf_pem);
  const out = openssl("verify", "-CAfile", file("root.pem"), "-untrusted", file("chain.pem"),
                      file("leaf.pem"));
  assert.match(out, /OK/);
  const text = openssl("x509", "-in", file("leaf.pem"), "-noout", "-subject");
  assert.match(text, /Developer ID Installer: Acme \(TEAMID1234\)/);
});

test("tokens verify with openssl ts in the good modes only", async () => {
  await control("/reset");
  const { root_pem } = await control("/apple/leaf", {
    spki_pem: generateKeyPairSync("rsa", { modulusLength: 2048 }).publicKey
      .export({ type: "spki", format: "pem" }) });
  fs.writeFileSync(file("root.pem"), root_pem);
  const cases = [
    [{ mode: "ok" }, true],
    [{ mode: "ber" }, true],
    [{ mode: "imprint" }, false],
    [{ mode: "other-root" }, false],
    [{ mode: "expired" }, false],
  ];
  for (const [mode, ok] of cases) {
    await control("/apple/tsa", mode);
    await stamp(Buffer.from("the signature"));
    assert.equal(verifies(), ok, mode.mode);
  }
  const calls = await (await fetch(`${fake.plainUrl}/_control/calls?path=/tsa`)).json();
  const logged = calls.at(-1).tsa;
  assert.equal(logged.content_type, "application/timestamp-query");
  assert.equal(logged.cert_req, true);
  assert.equal(logged.algorithm, "2.16.840.1.101.3.4.2.1");
});

test("size pads the reply to the byte", async () => {
  await control("/reset");
  for (const size of [5000, 70000]) {
    await control("/apple/tsa", { mode: "size", size });
    await stamp(Buffer.from("x"));
    assert.equal(fs.statSync(file("r.tsr")).size, size);
  }
});
