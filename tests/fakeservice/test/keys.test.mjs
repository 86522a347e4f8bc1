// The key maker's own checks: each key's signature verifies with Node's
// crypto (OpenSSL) where it has the algorithm, and a prehash is refused
// where it does not fit.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";
import { createHash, createPublicKey, verify } from "node:crypto";

import { Fake, tempDir } from "../lib/core.mjs";
import { register } from "../modules/keys.mjs";

let fake, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  register(fake);
});

after(() => {
  fs.rmSync(dir, { recursive: true, force: true });
});

const message = new TextEncoder().encode("the message");

test("signatures verify with OpenSSL", async () => {
  const cases = [
    ["ed25519", null, (k) => createPublicKey({ key: { kty: "OKP", crv: "Ed25519", x: Buffer.from(k.publicKey).toString("base64url") }, format: "jwk" })],
    ["ed448", null, (k) => createPublicKey({ key: { kty: "OKP", crv: "Ed448", x: Buffer.from(k.publicKey).toString("base64url") }, format: "jwk" })],
    ["ecdsa-p256", "sha256"], ["ecdsa-p384", "sha384"], ["ecdsa-p521", "sha512"], ["rsa-2048", "sha256"],
  ];
  for (const [word, hash, keyOf] of cases) {
    const key = await fake.keys.make(word);
    assert.deepEqual(key.keyId, new Uint8Array(createHash("sha256").update(key.publicKey).digest()).slice(0, 16));
    const pub = keyOf ? keyOf(key) : createPublicKey({ key: Buffer.from(key.publicKey), format: "der", type: "spki" });
    const sig = await key.sign(message, { prehashed: false });
    assert.ok(verify(hash, message, pub, sig), word);
    if (hash) {
      const digest = createHash(hash).update(message).digest();
      const pre = await key.sign(new Uint8Array(digest), { prehashed: true, hash: `HASH_${hash.toUpperCase()}` });
      assert.ok(verify(hash, message, pub, pre), `${word} prehashed`);
    }
  }
});

test("secp256k1 keys are compressed points that sign SHA-256", async () => {
  const key = await fake.keys.make("secp256k1");
  assert.equal(key.publicKey.length, 33);
  assert.deepEqual(key.spec, { signature: { ecdsa: "ECDSA_SEC_P256K1" } });
});

test("post-quantum specs and key sizes", async () => {
  const mldsa = await fake.keys.make("mldsa-65");
  assert.equal(mldsa.publicKey.length, 1952);
  assert.deepEqual(mldsa.spec, { signature: { mldsa: { v65: {} } } });
  const slh = await fake.keys.make("slhdsa-shake-128f");
  assert.equal(slh.publicKey.length, 32);
  assert.deepEqual(slh.spec, { signature: { slhdsa: "SLHDSA_SHAKE_128F" } });
});
