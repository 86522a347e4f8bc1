// The core's own checks: dispatch, the call log, faults and scripted answers.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, test } from "node:test";

import { create } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

import { Fake, tempDir } from "../lib/core.mjs";

const kService = "quellora.appversion.v1.AppVersionService";
const kPath = `/${kService}/GetVersionRequirements`;
let fake, client, dir;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  let resets = 0;
  fake.onReset(() => resets++);
  fake.resetsSeen = () => resets;
  fake.service(kService, {
    GetVersionRequirements: async (req, ctx) => {
      fake.callOf(ctx).seen = true;
      return {};
    },
  });
  fake.route("POST", "/raw/*", async (req) => ({
    status: 201,
    headers: [["x-two", "a"], ["x-two", "b"]],
    body: { form: req.form ? Object.fromEntries(req.form) : null },
  }));
  await fake.listen();
  const desc = fake.registry.getService(kService);
  client = createClient(desc, createConnectTransport({
    baseUrl: fake.url, httpVersion: "1.1", nodeOptions: { ca: fs.readFileSync(fake.caFile) },
  }));
});

after(() => {
  fake.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

async function control(method, p, body) {
  const res = await fetch(`${fake.plainUrl}/_control${p}`, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

test("a Connect call is served and logged with its headers and request", async () => {
  await control("POST", "/reset");
  await client.getVersionRequirements({}, { headers: { "QO-Account": "work" } });
  const { json } = await control("GET", `/calls?path=${kPath}`);
  assert.equal(json.length, 1);
  assert.equal(json[0].procedure, kPath);
  assert.deepEqual(json[0].headers["qo-account"], ["work"]);
  assert.deepEqual(json[0].request, {});
  assert.equal(json[0].seen, true);
  assert.equal(json[0].status, 200);
});

test("faults: a Connect error, then a bare status, after a skipped call", async () => {
  await control("POST", "/reset");
  await control("POST", "/fail", { path: kPath, skip: 1, code: "not_found", message: "gone" });
  await control("POST", "/fail", { path: kPath, status: 403, body: "no" });
  await client.getVersionRequirements({});
  await assert.rejects(client.getVersionRequirements({}), (e) =>
    e instanceof ConnectError && e.code === Code.NotFound && e.rawMessage === "gone");
  await assert.rejects(client.getVersionRequirements({}), (e) => e.code === Code.PermissionDenied);
  await client.getVersionRequirements({});
});

function post(url, body, headers) {
  return new Promise(async (resolve, reject) => {
    const { request } = await import("node:https");
    const req = request(url, { method: "POST", ca: fs.readFileSync(fake.caFile), headers }, (res) => {
      let b = Buffer.alloc(0);
      res.on("data", (c) => (b = Buffer.concat([b, c])));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.rawHeaders, body: b }));
      res.on("error", reject);
      res.on("aborted", () => reject(new Error("aborted")));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const valuesOf = (raw, name) => raw.filter((_, i) => i % 2 === 1 && raw[i - 1].toLowerCase() === name);

test("scripted answers add headers, change the status and cut the body", async () => {
  await control("POST", "/reset");
  await control("POST", "/answer", { path: kPath, headers: [["X-Fake", "1"], ["X-Fake", "2"]] });
  await control("POST", "/answer", { path: kPath, status: 401 });
  await control("POST", "/answer", { path: kPath, cut_after: 1 });
  const json = { "content-type": "application/json" };
  const first = await post(`${fake.url}${kPath}`, "{}", json);
  assert.equal(first.status, 200);
  assert.deepEqual(valuesOf(first.headers, "x-fake"), ["1", "2"]);
  assert.equal((await post(`${fake.url}${kPath}`, "{}", json)).status, 401);
  await assert.rejects(post(`${fake.url}${kPath}`, "{}", json));
  assert.equal((await post(`${fake.url}${kPath}`, "{}", json)).status, 200);
});

test("raw routes get the form and answer repeated headers", async () => {
  const { request } = await import("node:https");
  const ca = fs.readFileSync(fake.caFile);
  const got = await new Promise((resolve, reject) => {
    const req = request(`${fake.url}/raw/x`, {
      method: "POST", ca, headers: { "content-type": "application/x-www-form-urlencoded" },
    }, (res) => {
      let b = "";
      res.on("data", (c) => (b += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.rawHeaders, body: b }));
    });
    req.on("error", reject);
    req.end("a=1&b=2");
  });
  assert.equal(got.status, 201);
  assert.deepEqual(JSON.parse(got.body), { form: { a: "1", b: "2" } });
  const twos = [];
  for (let i = 0; i < got.headers.length; i += 2) if (got.headers[i] === "x-two") twos.push(got.headers[i + 1]);
  assert.deepEqual(twos, ["a", "b"]);
});

test("reset runs every module's reset and unknown paths answer 404", async () => {
  const n = fake.resetsSeen();
  await control("POST", "/reset");
  assert.equal(fake.resetsSeen(), n + 1);
  assert.equal((await control("POST", "/nope")).status, 404);
});
