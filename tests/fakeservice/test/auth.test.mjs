// The auth endpoints' own checks: every tampered proof and a wrong PKCE
// verifier are refused, and a clean browser sign-in goes through.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { Fake, tempDir } from "../lib/core.mjs";
import { b64url, makeProof, newKey, sha256, thumbprint, verifyProof } from "../auth/dpop.mjs";
import { register } from "../modules/auth.mjs";

let fake, dir;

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

async function control(method, p, body) {
  const res = await fetch(`${fake.plainUrl}/_control${p}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

const url = "https://127.0.0.1:1/authn/exchange";

test("a proof is refused for each kind of tampering", async () => {
  const key = await newKey();
  const other = await newKey();
  const jkt = await thumbprint(await crypto.subtle.exportKey("jwk", key.publicKey));
  const good = await makeProof({ key, method: "POST", url, accessToken: "qost_abc" });
  const flip = (proof) => {
    const [h, c, s] = proof.split(".");
    const sig = Buffer.from(s, "base64url");
    sig[10] ^= 1;
    return `${h}.${c}.${b64url(sig)}`;
  };
  const cases = [
    ["a flipped signature bit", flip(good), {}, "the signature does not verify"],
    ["another key", await makeProof({ key: other, method: "POST", url, accessToken: "qost_abc" }), { jkt }, "the proof's key is not the bound key"],
    ["a wrong htu", await makeProof({ key, method: "POST", url: "https://127.0.0.1:2/authn/exchange", accessToken: "qost_abc" }), {}, "htu is"],
    ["an htu with a query", await makeProof({ key, method: "POST", url: url + "?q=1", accessToken: "qost_abc" }), {}, "htu is"],
    ["a wrong htm", await makeProof({ key, method: "GET", url, accessToken: "qost_abc" }), {}, "htm is"],
    ["a wrong ath", await makeProof({ key, method: "POST", url, accessToken: "qost_other" }), {}, "ath is"],
    ["an old iat", await makeProof({ key, method: "POST", url, accessToken: "qost_abc", claims: { iat: Math.floor(Date.now() / 1000) - 3600 } }), {}, "iat"],
    ["another typ", await makeProof({ key, method: "POST", url, accessToken: "qost_abc", header: { typ: "JWT" } }), {}, "typ is"],
    ["a private jwk", await makeProof({ key, method: "POST", url, accessToken: "qost_abc", header: { jwk: { ...(await crypto.subtle.exportKey("jwk", key.privateKey)), key_ops: undefined, ext: undefined } } }), {}, "private key"],
  ];
  for (const [name, proof, extra, reason] of cases) {
    const r = await verifyProof([proof], { method: "POST", url, accessToken: "qost_abc", seen: new Set(), ...extra });
    assert.equal(r.ok, false, name);
    assert.match(r.reason, new RegExp(reason.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), name);
  }
  const seen = new Set();
  assert.equal((await verifyProof([good], { method: "POST", url, accessToken: "qost_abc", jkt, seen })).ok, true);
  const replay = await verifyProof([good], { method: "POST", url, accessToken: "qost_abc", jkt, seen });
  assert.match(replay.reason, /was used before/);
  assert.match((await verifyProof([good, good], { method: "POST", url, seen: new Set() })).reason, /more than one/);
  assert.match((await verifyProof([], { method: "POST", url })).reason, /no DPoP header/);
});

async function post(path, form, key, accessToken) {
  const u = fake.url + path;
  const proof = await makeProof({ key, method: "POST", url: u, accessToken });
  // The fake's own CA: Node's fetch cannot take it, so go through https.
  const { request } = await import("node:https");
  const body = new URLSearchParams(form).toString();
  return new Promise((resolve, reject) => {
    const r = request(u, { method: "POST", ca: fs.readFileSync(fake.caFile), headers: { "content-type": "application/x-www-form-urlencoded", dpop: proof } }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    r.on("error", reject);
    r.end(body);
  });
}

async function get(u) {
  const { request } = await import("node:https");
  return new Promise((resolve, reject) => {
    request(u, { ca: fs.readFileSync(fake.caFile) }, (res) => {
      res.resume();
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers }));
    }).on("error", reject).end();
  });
}

async function pushAndAuthorize(key, verifier) {
  const challenge = b64url(await sha256(verifier));
  const redirect = "http://127.0.0.1:9/callback";
  const par = await post("/authn/cli/par", {
    client_id: "qo", redirect_uri: redirect, code_challenge: challenge, code_challenge_method: "S256",
    state: "s".repeat(43), device_name: "box", platform: "linux/amd64",
  }, key);
  assert.equal(par.status, 201, par.body);
  const { request_uri } = JSON.parse(par.body);
  const auth = await get(`${fake.url}/authn/cli/authorize?client_id=qo&request_uri=${encodeURIComponent(request_uri)}`);
  assert.equal(auth.status, 302);
  const loc = new URL(auth.headers.location);
  assert.equal(loc.searchParams.get("iss"), `${fake.url}/authn`);
  return { code: loc.searchParams.get("code"), redirect };
}

test("a wrong PKCE verifier is refused and logged; the right one signs in", async () => {
  await control("POST", "/reset");
  const key = await newKey();
  const verifier = b64url(crypto.getRandomValues(new Uint8Array(32)));
  let { code, redirect } = await pushAndAuthorize(key, verifier);
  const wrong = await post("/authn/exchange", {
    grant_type: "authorization_code", code, code_verifier: b64url(crypto.getRandomValues(new Uint8Array(32))), redirect_uri: redirect, client_id: "qo",
  }, key);
  assert.equal(wrong.status, 400);
  assert.equal(JSON.parse(wrong.body).error, "invalid_grant");
  const violations = await control("GET", "/violations");
  assert.match(violations.at(-1).reason, /PKCE/);

  ({ code, redirect } = await pushAndAuthorize(key, verifier));
  const right = await post("/authn/exchange", { grant_type: "authorization_code", code, code_verifier: verifier, redirect_uri: redirect, client_id: "qo" }, key);
  assert.equal(right.status, 200, right.body);
  const tokens = JSON.parse(right.body);
  assert.ok(tokens.access_token.startsWith("qosess_"));
  assert.ok(tokens.refresh_token.startsWith("qorefresh_"));
  // The code is single-use.
  const again = await post("/authn/exchange", { grant_type: "authorization_code", code, code_verifier: verifier, redirect_uri: redirect, client_id: "qo" }, key);
  assert.equal(JSON.parse(again.body).error, "invalid_grant");
});
