// The bearer-and-proof check of every Connect call: only a live service
// token with a fresh proof of its key, for this call, gets through; the call
// log names the subject and the key; the check can be turned off.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { request } from "node:https";
import { after, before, test } from "node:test";

import { Fake, tempDir } from "../lib/core.mjs";
import { makeProof, newKey, thumbprint } from "../auth/dpop.mjs";
import { register } from "../modules/auth.mjs";

const kPath = "/quellora.appversion.v1.AppVersionService/GetVersionRequirements";
let fake, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  register(fake);
  fake.service("quellora.appversion.v1.AppVersionService", { GetVersionRequirements: async () => ({}) });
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

// A unary Connect call in JSON with these extra headers ([name, value]...).
function call(headers, path = kPath) {
  return new Promise((resolve, reject) => {
    const r = request(fake.url + path, {
      method: "POST", ca: fs.readFileSync(fake.caFile),
      headers: Object.fromEntries([["content-type", "application/json"], ...headers]),
    }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    r.on("error", reject);
    r.end("{}");
  });
}

const now = () => Math.floor(Date.now() / 1000);

test("only a live service token with a fresh proof of its key gets through", async () => {
  await control("POST", "/reset");
  const key = await newKey();
  const other = await newKey();
  const jkt = await thumbprint(await crypto.subtle.exportKey("jwk", key.publicKey));
  const { access_token: token } = fake.auth.state.issueServiceToken("usr_1", jkt);
  const { access_token: ended } = fake.auth.state.issueServiceToken("usr_1", jkt);
  fake.auth.state.expire(ended);
  const url = fake.url + kPath;
  const proof = (o = {}) => makeProof({ key, method: "POST", url, accessToken: token, ...o });
  const bearer = (t) => ["authorization", `Bearer ${t}`];
  const replayed = await proof();
  assert.equal((await call([bearer(token), ["dpop", replayed]])).status, 200);

  const cases = [
    ["no authorization", [["dpop", await proof()]], "no Bearer authorization"],
    ["another scheme", [["authorization", `DPoP ${token}`], ["dpop", await proof()]], "no Bearer authorization"],
    ["no proof", [bearer(token)], "no DPoP header"],
    ["a token the fake never issued", [bearer("qost_made_up"), ["dpop", await proof({ accessToken: "qost_made_up" })]], "not live"],
    ["an ended token", [bearer(ended), ["dpop", await proof({ accessToken: ended })]], "not live"],
    ["a replayed proof", [bearer(token), ["dpop", replayed]], "was used before"],
    ["a proof 61 s old", [bearer(token), ["dpop", await proof({ claims: { iat: now() - 61 } })]], "iat"],
    ["a proof of another token", [bearer(token), ["dpop", await proof({ accessToken: "qost_other" })]], "ath is"],
    ["a proof of another key", [bearer(token), ["dpop", await makeProof({ key: other, method: "POST", url, accessToken: token })]], "not the bound key"],
    ["a proof of another path", [bearer(token), ["dpop", await proof({ url: fake.url + "/quellora.orgsvc.v1.OrgService/ListOrganizations" })]], "htu is"],
    ["a proof of another method", [bearer(token), ["dpop", await proof({ method: "GET" })]], "htm is"],
  ];
  for (const [name, headers, reason] of cases) {
    const answer = await call(headers);
    assert.equal(answer.status, 401, name);
    const body = JSON.parse(answer.body);
    assert.equal(body.code, "unauthenticated", name);
    assert.match(body.message, new RegExp(reason), name);
  }

  // A proof made 50 s ago is still fresh; the log names the subject and key.
  assert.equal((await call([bearer(token), ["dpop", await proof({ claims: { iat: now() - 50 } })]])).status, 200);
  const log = await control("GET", `/calls?path=${kPath}`);
  const passed = log.filter((c) => c.status === 200);
  assert.equal(passed.length, 2);
  for (const c of passed) {
    assert.equal(c.subject, "usr_1");
    assert.equal(c.jkt, jkt);
    assert.equal(c.verdict, "ok");
  }
});

test("the check can be turned off, and a reset turns it on again", async () => {
  await control("POST", "/reset");
  assert.equal((await call([])).status, 401);
  assert.deepEqual(await control("POST", "/auth", { check: false }), { check: false });
  assert.equal((await call([])).status, 200);
  await control("POST", "/reset");
  assert.equal((await call([])).status, 401);
  assert.deepEqual(await control("POST", "/auth", { check: false }), { check: false });
  assert.deepEqual(await control("POST", "/auth", { check: true }), { check: true });
  assert.equal((await call([])).status, 401);
});
