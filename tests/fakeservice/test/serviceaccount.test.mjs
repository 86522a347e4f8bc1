// The service-account module's own checks: it accepts what a correct client
// sends and refuses each tampered assertion and provider token.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { ed25519 } from "@noble/curves/ed25519.js";
import { p256, p384 } from "@noble/curves/nist.js";

import { Fake, tempDir } from "../lib/core.mjs";
import { register } from "../modules/serviceaccount.mjs";

let fake, dir;
const b64url = (x) => Buffer.from(x).toString("base64url");

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  register(fake);
  await fake.listen();
});

after(() => {
  fake.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function control(p, body) {
  const res = await fetch(`${fake.plainUrl}/_control${p}`, { method: "POST", body: JSON.stringify(body) });
  return { status: res.status, json: await res.json() };
}

// SPKI PEM of a raw public key, through WebCrypto.
async function pem(alg, raw) {
  const params = alg === "EdDSA" ? { name: "Ed25519" }
    : { name: "ECDSA", namedCurve: alg === "ES256" ? "P-256" : "P-384" };
  const key = await crypto.subtle.importKey("raw", raw, params, true, ["verify"]);
  const der = Buffer.from(await crypto.subtle.exportKey("spki", key)).toString("base64");
  return `-----BEGIN PUBLIC KEY-----\n${der}\n-----END PUBLIC KEY-----\n`;
}

function assertion(alg, secret, kid, claims, headerExtra = {}) {
  const header = { typ: "JWT", alg, kid, ...headerExtra };
  const input = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
  const data = new TextEncoder().encode(input);
  const sig = alg === "EdDSA" ? ed25519.sign(data, secret)
    : (alg === "ES256" ? p256 : p384).sign(data, secret);
  return input + "." + b64url(sig);
}

function claimsFor(qor, over = {}) {
  const iat = Math.floor(Date.now() / 1000);
  return { iss: qor, sub: qor, aud: new URL(fake.url).origin + "/authn/exchange", iat, exp: iat + 60,
           jti: b64url(crypto.getRandomValues(new Uint8Array(16))), ...over };
}

const check = async (form) => (await control("/serviceaccounts/check", { form })).json;
const bearer = (a) => ({ grant_type: "urn:ietf:params:oauth:grant-type:jwt-bearer", assertion: a });

test("key assertions: accepted once, every tampering refused", async () => {
  await control("/reset", {});
  const keys = {
    ES256: p256.utils.randomSecretKey(),
    ES384: p384.utils.randomSecretKey(),
    EdDSA: ed25519.utils.randomSecretKey(),
  };
  const pubs = {
    ES256: p256.getPublicKey(keys.ES256, false),
    ES384: p384.getPublicKey(keys.ES384, false),
    EdDSA: ed25519.getPublicKey(keys.EdDSA),
  };
  for (const alg of Object.keys(keys)) {
    const r = await control("/serviceaccounts/keys", { qor: "qor_a", kid: alg, pem: await pem(alg, pubs[alg]) });
    assert.equal(r.json.alg, alg);
    const good = assertion(alg, keys[alg], alg, claimsFor("qor_a"));
    assert.equal((await check(bearer(good))).verdict, "ok");
    assert.equal((await check(bearer(good))).verdict, "the assertion was replayed");
  }
  const t = Math.floor(Date.now() / 1000);
  const cases = [
    [assertion("ES256", p256.utils.randomSecretKey(), "ES256", claimsFor("qor_a")), "does not verify"],
    [assertion("ES256", keys.ES256, "ES256", claimsFor("qor_a"), { typ: "jwt+x" }), "typ"],
    [assertion("ES256", keys.ES256, "nope", claimsFor("qor_a")), "no key nope"],
    [assertion("ES256", keys.ES256, "ES256", claimsFor("qor_b")), "iss and sub"],
    [assertion("ES256", keys.ES256, "ES256", claimsFor("qor_a", { aud: "https://x/authn/exchange" })), "aud"],
    [assertion("ES256", keys.ES256, "ES256", claimsFor("qor_a", { exp: t - 1 })), "expired"],
    [assertion("ES256", keys.ES256, "ES256", claimsFor("qor_a", { iat: t, exp: t + 301 })), "too long"],
    [assertion("EdDSA", keys.EdDSA, "ES256", claimsFor("qor_a")), "the key signs ES256"],
  ];
  for (const [a, want] of cases) assert.match((await check(bearer(a))).verdict, new RegExp(want));
  // One flipped bit of the signature.
  const good = assertion("ES256", keys.ES256, "ES256", claimsFor("qor_a"));
  const parts = good.split(".");
  const sig = Buffer.from(parts[2], "base64url");
  sig[5] ^= 1;
  assert.match((await check(bearer(`${parts[0]}.${parts[1]}.${b64url(sig)}`))).verdict, /does not verify/);
});

test("provider tokens: minted by the CI issuer, admitted only by a binding", async () => {
  await control("/reset", {});
  await control("/serviceaccounts/bindings", { qor: "qor_b", subject: "repo:o/r" });
  const { json: minted } = await control("/ci/token", { sub: "repo:o/r", aud: "aud-1" });
  const form = (token, qor = "qor_b") => ({
    grant_type: "urn:ietf:params:oauth:grant-type:token-exchange", subject_token: token,
    subject_token_type: "urn:ietf:params:oauth:token-type:jwt", service_account: qor,
  });
  assert.equal((await check(form(minted.token))).verdict, "ok");
  assert.match((await check(form(minted.token, "qor_c"))).verdict, /no binding of qor_c/);
  const { json: other } = await control("/ci/token", { sub: "repo:o/other" });
  assert.match((await check(form(other.token))).verdict, /no binding/);
  const parts = minted.token.split(".");
  const forged = JSON.parse(Buffer.from(parts[1], "base64url"));
  forged.sub = "repo:o/r";
  forged.exp += 1000;
  assert.match((await check(form(`${parts[0]}.${b64url(JSON.stringify(forged))}.${parts[2]}`))).verdict,
               /does not verify/);

  // GitHub's token service wants its request token.
  await control("/ci/github", { request_token: "rt", subject: "repo:o/r" });
  let res = await fetch(`${fake.plainUrl}/github/token?audience=aud-2`, { headers: { authorization: "bearer rt" } });
  assert.equal(res.status, 200);
  const { value } = await res.json();
  assert.equal((await check(form(value))).verdict, "ok");
  res = await fetch(`${fake.plainUrl}/github/token?audience=aud-2`, { headers: { authorization: "bearer no" } });
  assert.equal(res.status, 401);
});
