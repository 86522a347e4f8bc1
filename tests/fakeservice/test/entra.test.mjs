// The Entra ID side of the fake: an app record's released JWT (RS256, the
// exchange audience, the app's federated credential) and the token endpoint's
// checks of the form, the assertion and the correlation id.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { after, before, test } from "node:test";

import { fromBinary } from "@bufbuild/protobuf";
import { Fake, tempDir } from "../lib/core.mjs";
import { register as registerVault } from "../modules/vault.mjs";
import { register as registerVaultUse } from "../modules/vaultuse.mjs";
import { register as registerConnectedApp } from "../modules/connectedapp.mjs";
import { grouped, kAudience, register as registerEntra } from "../modules/entra.mjs";

const kTenant = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const kClient = "a5b4c3d2-e1f0-0f1e-2d3c-4b5a69788796";
const kVault = "7HdeF3kQm9WxLp2Z";

let fake, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  for (const r of [registerVault, registerVaultUse, registerConnectedApp, registerEntra]) r(fake);
  await fake.listen();
});

after(() => {
  fake.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

const control = (method, p) => fake.controls.find((c) => c.method === method && c.re.test(p));

async function app(body) {
  return control("POST", "/entra/app").handler(body, {}, new URLSearchParams());
}

async function release(nodeId, lifetime) {
  const record = fake.vaultRecords.byId(kVault, nodeId);
  const input = lifetime === undefined ? { oidc: {} }
    : { values: [{ name: "lifetime", durationValue: { value: `${lifetime}s` } }], oidc: {} };
  const bytes = await fake.vaultUseMakers.get("SignInConnectedApp").make({ base: { input } }, record);
  const schema = fake.registry.getMessage("quellora.enclaveservices.connectedapp.v1.SignInAppResult");
  return fromBinary(schema, bytes).result.value.token;
}

async function trade(form, headers = {}) {
  const route = fake.routes.find((r) => r.path === `/${kTenant}/oauth2/v2.0/token`);
  const body = Buffer.from(form);
  const call = {};
  const answer = await route.handler({
    body, call, headers: { "content-type": "application/x-www-form-urlencoded", ...headers },
  });
  return { answer, call, json: JSON.parse(answer.body) };
}

const formOf = (jwt, client = kClient) => new URLSearchParams([
  ["client_assertion", jwt],
  ["client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"],
  ["client_id", client],
  ["grant_type", "client_credentials"],
  ["scope", "https://management.azure.com/.default"],
]).toString();

test("an Entra app's JWT trades for an access token", async () => {
  const made = await app({ path: `${kVault}/apps/ent`, tenant_id: kTenant, client_id: kClient,
                           lifetime: { min: 60, max: 3600, default: 3600 } });
  const jwt = await release(made.id, 900);
  const claims = JSON.parse(Buffer.from(jwt.split(".")[1], "base64url"));
  assert.equal(JSON.parse(Buffer.from(jwt.split(".")[0], "base64url")).alg, "RS256");
  assert.equal(claims.aud, kAudience);
  assert.equal(claims.exp - claims.iat, 900);
  assert.match(claims.sub, /^[0-9a-f]{64}$/);
  assert.match(claims.jti, /^[0-9a-f]{32}$/);

  const ok = await trade(formOf(jwt), { "client-request-id": grouped(claims.jti) });
  assert.equal(ok.answer.status, 200);
  assert.equal(ok.json.token_type, "Bearer");
  assert.match(ok.json.access_token, /^entra-/);
  assert.equal(ok.call.client_request_id, "ok");
  assert.deepEqual(ok.call.form_names, ["client_assertion", "client_assertion_type", "client_id",
                                        "grant_type", "scope"]);
  assert.equal((await trade(formOf(jwt))).call.client_request_id, "absent");
});

test("the endpoint refuses a wrong form, client or assertion", async () => {
  const made = await app({ path: `${kVault}/apps/ent2`, tenant_id: kTenant, client_id: kClient,
                           lifetime: { fixed: 3600 } });
  const jwt = await release(made.id);
  const reordered = new URLSearchParams(formOf(jwt));
  reordered.sort();
  reordered.append("extra", "1");
  const cases = [
    ["extra name", reordered.toString(), "invalid_request"],
    ["unknown client", formOf(jwt, "other"), "unauthorized_client"],
    ["tampered", formOf(jwt.slice(0, -4) + "AAAA"), "invalid_client"],
  ];
  for (const [name, form, error] of cases) {
    const { answer, json } = await trade(form);
    assert.equal(answer.status, 400, name);
    assert.equal(json.error, error, name);
    assert.match(json.error_description, /^AADSTS\d+: /, name);
  }
  await control("POST", "/entra/next-token").handler({ aud: "api://x", jti: "short" });
  const other = await release(made.id);
  const claims = JSON.parse(Buffer.from(other.split(".")[1], "base64url"));
  assert.equal(claims.jti.length, 31);
  assert.deepEqual((await trade(formOf(other))).json.error_codes, [700213]);
});

test("other tools' forms pass only when lenient, and the proxy plays one endpoint", async () => {
  const made = await app({ path: `${kVault}/apps/ent3`, tenant_id: kTenant, client_id: kClient,
                           lifetime: { fixed: 3600 } });
  const jwt = await release(made.id);
  const msal = new URLSearchParams([
    ["client_id", kClient], ["grant_type", "client_credentials"], ["client_assertion", jwt],
    ["client_info", "1"],
    ["client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"],
    ["scope", "https://management.azure.com/.default"],
  ]).toString();
  assert.equal((await trade(msal)).answer.status, 400);
  await control("POST", "/entra/lenient").handler({ on: true });
  const ok = await trade(msal);
  assert.equal(ok.answer.status, 200);
  assert.equal(ok.call.access_token, ok.json.access_token);
  const twice = msal + "&scope=x";
  assert.equal((await trade(twice)).answer.status, 400);
  await control("POST", "/entra/lenient").handler({ on: false });

  const { url } = await control("GET", "/entra/proxy").handler({});
  const { port } = new URL(url);
  const connect = (target) => new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, method: "CONNECT", path: target });
    req.on("connect", (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
  assert.equal(await connect("example.com:443"), 403);
  assert.equal(await connect("login.microsoftonline.com:443"), 200);
});
