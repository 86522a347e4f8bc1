// The org trust side of the fake: its statements in JavaScript (encodings,
// words, signatures, bundles, sealing) and its service, and above all that
// the forgeries its controls make fail its own checks (a forgery that
// verified would make every check of qo against it empty).
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { create, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError, createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

import { Fake, tempDir } from "../lib/core.mjs";
import * as auth from "../modules/auth.mjs";
import * as orgtrust from "../modules/orgtrust.mjs";
import * as vault from "../modules/vault.mjs";
import { trustKit } from "../trust/kit.mjs";
import { fixlenEncode, sixWords } from "../trust/words.mjs";

const kOrg = "qor:test:org:acme1";
const kAlice = "qor:test:user:alice";
const kBob = "qor:test:user:bob";
const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (h) => new Uint8Array(Buffer.from(h.replace(/\s+/g, ""), "hex"));

let fake, dir, kit, client;

before(async () => {
  dir = tempDir();
  fake = new Fake({ descriptors: process.env.QO_SCHEMA, dir, args: {} });
  for (const m of [auth, orgtrust, vault]) m.register(fake);
  await fake.listen();
  kit = trustKit(fake.registry);
  client = createClient(fake.registry.getService("quellora.orgtrust.v1.OrgTrustService"), createConnectTransport({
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
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${p}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

// A fresh fake with Acme (alice, bob; org trust) and alice calling.
async function acme() {
  await control("POST", "/reset");
  // These checks call the procedures directly, with no sign-in: the bearer
  // check is off and the caller is set by the control below.
  await control("POST", "/auth", { check: false });
  await control("POST", "/orgtrust/org", {
    id: kOrg, name: "Acme",
    members: [{ user_id: kAlice, email: "alice@example.com" }, { user_id: kBob, email: "bob@example.com" }],
  });
  await control("POST", "/orgtrust/caller", { user_qor: kAlice });
  return (await client.getAnchor({ orgQor: kOrg })).anchor;
}

async function registered(user = kAlice) {
  const device = kit.newDevice(user);
  await client.registerDevice({ orgQor: kOrg, device: device.deviceIdentity });
  return device;
}

describe("encodings", () => {
  test("messages are written in field-number order, as the statements need", () => {
    const S = kit.schemas;
    // Authenticated is declared 4, 2, 3, 1; IdentityVertex 2, 3, 1.
    const auth = toBinary(S.Authenticated, create(S.Authenticated, {
      nonce: unhex("01020304"), subjectNodeSum: unhex("aa"), lifetimeInfo: { notBefore: { seconds: 1n } },
      attributes: [{ name: "qo.orgtrust", value: { kind: { case: "nullv", value: 0 } } }],
    }));
    assert.equal(hex(auth), "0a11" + "0a0b" + hex(Buffer.from("qo.orgtrust")) + "12020800" +
      "1201aa" + "1a040a020801" + "220401020304");
    const vertex = toBinary(S.IdentityVertex, create(S.IdentityVertex, {
      revocationInfo: { serviceBase: "x" }, lifetimeInfo: {}, attributes: [{ name: "a" }],
    }));
    assert.equal(hex(vertex), "0a030a0161" + "12030a0178" + "1a00");
    // A KeyInfo of a P-256 key and the Spec of an ML-DSA-87 key.
    const { header } = kit.newKeySet([{ spec: { union: { case: "signature", value: { union: { case: "ecdsa", value: 2 } } } }, data: unhex("00") }]);
    const info = toBinary(fake.registry.getMessage("quellora.hybridkeyset.v1.KeyInfo"), header.keys[0]);
    assert.equal(info.length, 40);
    assert.equal(hex(info.subarray(0, 2)) + hex(info.subarray(34)), "0a20" + "120412020802");
    const spec = toBinary(S.Spec, create(S.Spec, { union: { case: "signature", value: { union: { case: "mldsa", value: { union: { case: "v87", value: {} } } } } } }));
    assert.equal(hex(spec), "12041a021a00");
  });

  test("six words", () => {
    const sum = (bytes) => Uint8Array.from([13, 0x77, ...unhex(bytes), ...new Uint8Array(54).fill(0x55)]);
    for (const [bytes, words] of [
      ["0123456789abcdef01", "acorn-boss-fly-battle-rubber-wasp"],
      ["000000000000000000", "abandon-abandon-abandon-abandon-abandon-abandon"],
      ["ffffffffffffffffff", "zoo-zoo-zoo-zoo-zoo-zoo"],
    ]) {
      assert.equal(sixWords(sum(bytes)).join("-"), words);
    }
    assert.throws(() => fixlenEncode(new Uint8Array(8), 6), /need 9 bytes for 6 words, but input only has 8 bytes/);
    assert.deepEqual(fixlenEncode(unhex("0123"), 1), ["acorn"]);
  });
});

describe("statements", () => {
  test("a hybrid signature binds its bit field and passes the policy only with diverse keys", () => {
    const org = kit.newOrgTrustKey();
    const m = new TextEncoder().encode("probe");
    const sig = kit.signHybrid(org.members, m);
    assert.equal(sig.keysBitfield, 7);
    const verifier = kit.prepareVerifier(org.pub);
    assert.equal(kit.verifyWithPolicy(verifier, sig, m), 7);
    // Cut down to the P-256 key alone: its signed message names bits 0-2.
    const cut = kit.make(kit.schemas.Signature, { keysBitfield: 1, signatures: [sig.signatures[0]] });
    assert.throws(() => kit.verifyHybrid(verifier, cut, m), /failed to verify signature for key 0/);
    const two = kit.signHybrid(org.members.slice(0, 2), m);
    assert.throws(() => kit.verifyWithPolicy(verifier, two, m), (e) =>
      e.is("ErrInsufficientDiversity") && /no post-quantum family verified/.test(e.message));
  });

  test("the anchor's identity, a device's self-delegation and a one-step bundle", () => {
    const org = kit.newOrgTrustKey();
    const { vertex, sum } = kit.anchorIdentity(org.pub);
    assert.equal(sum.length, 65);
    assert.equal(sum[0], 0x0d);
    assert.deepEqual(kit.anchorIdentity(org.pub).vertex, vertex);
    assert.throws(() => kit.anchorIdentity(kit.newInvalidAnchor()), (e) =>
      e.is("ErrInvalidAnchor") && e.is("ErrNotOrgTrustKey") && /: 2 keys$/.test(e.message));
    const device = kit.newDevice(kAlice);
    assert.deepEqual(kit.checkDeviceIdentity(device.deviceIdentity), { userId: kAlice, sum: device.sum });
    const v = kit.buildVerification(org, { subjectSum: device.sum, userId: kAlice });
    assert.deepEqual(kit.verifyBundle(org.pub, [{ verification: v }], device.sum), { userId: kAlice });
    assert.throws(() => kit.verifyBundle(org.pub, [{ verification: v }], kit.newDevice(kAlice).sum), (e) => e.is("ErrWrongSubject"));
  });

  test("a sealed key opens only for its anchor, org, device and request", async () => {
    const org = kit.newOrgTrustKey();
    const device = kit.newDevice(kAlice);
    const { erk, priv } = kit.newReceptionKeyset(device, kOrg);
    assert.deepEqual(kit.checkReceptionKeyset(device.vertex, erk, kOrg), device.sum);
    assert.throws(() => kit.checkReceptionKeyset(device.vertex, erk, "qor:test:org:beta2"), (e) => e.is("ErrEphemeralReceptionKeysetNotSigned"));
    const bind = { anchor: org.pub, orgURI: kOrg, requestId: "r1" };
    const sealed = await kit.sealKey({ erk, priv: org.priv, subjectSum: device.sum, ...bind });
    assert.deepEqual(sealed.exchangeCiphertext.ciphertexts.map((e) => e.key.length), [56, 1568]);
    const opened = await kit.openKey({ receptionPriv: priv, sealed, deviceSum: device.sum, ...bind });
    assert.deepEqual(kit.encode(kit.schemas.HKSWDK, opened), kit.encode(kit.schemas.HKSWDK, org.priv));
    for (const other of [{ requestId: "r2" }, { orgURI: "qor:test:org:beta2" }, { deviceSum: kit.newDevice(kAlice).sum }]) {
      await assert.rejects(kit.openKey({ receptionPriv: priv, sealed, deviceSum: device.sum, ...bind, ...other }),
        (e) => e.is("ErrSealedKeyDoesNotOpen"));
    }
  });
});

describe("the service and its forgeries", () => {
  test("every forged bundle fails the fake's own check; the genuine ones pass", async () => {
    const anchor = await acme();
    const device = await registered();
    const cases = [
      ["org-key", null],
      ["device", null],
      ["steps:16", null],
      ["bad-signature", "ErrBadSignature"],
      ["other-user", "names"],
      ["other-device", "ErrWrongSubject"],
      ["old-anchor", "ErrWrongIssuer"],
      ["steps:17", "ErrBundleTooLong"],
    ];
    await control("POST", "/orgtrust/anchor", { org: kOrg, mode: "rotate" });
    const rotated = (await client.getAnchor({ orgQor: kOrg })).anchor;
    assert.notDeepEqual(kit.anchorIdentity(rotated).sum, kit.anchorIdentity(anchor).sum);
    for (const [kind, failure] of cases) {
      await control("POST", "/orgtrust/bundle", { org: kOrg, device: hex(device.sum), kind, by: kBob });
      const { bundle } = await client.getVerificationBundle({ orgQor: kOrg, deviceIdentitySum: device.sum });
      const check = () => {
        const standing = kit.verifyBundle(rotated, kit.stepsFromBundle(bundle), device.sum);
        if (standing.userId !== kAlice) throw new Error(`the bundle names ${standing.userId}`);
      };
      if (!failure) check();
      else assert.throws(check, (e) => (e.is?.(failure) || e.message.includes(failure)), kind);
    }
    await control("POST", "/orgtrust/bundle", { org: kOrg, device: hex(device.sum), kind: "none" });
    assert.equal((await client.getVerificationBundle({ orgQor: kOrg, deviceIdentitySum: device.sum })).bundle, undefined);
  });

  test("answers sealed to the wrong request, org or device do not open; the right one does", async () => {
    const anchor = await acme();
    for (const seal of ["ok", "other-request", "other-org", "other-device"]) {
      const device = await registered();
      const { erk, priv } = kit.newReceptionKeyset(device, kOrg);
      const { requestId } = await client.createVerificationRequest({
        orgQor: kOrg, deviceIdentitySum: device.sum, deviceKind: 4, ephemeralReceptionKeyset: erk,
      });
      await control("POST", "/orgtrust/answer", { request: requestId, seal });
      const answer = await client.getVerificationRequest({ orgQor: kOrg, lookup: { case: "requestId", value: requestId } });
      assert.equal(answer.state, 3);
      assert.equal(answer.bundle, undefined);
      const open = kit.openKey({ receptionPriv: priv, sealed: answer.sealedKey, anchor, orgURI: kOrg, deviceSum: device.sum, requestId });
      if (seal === "ok") await open;
      else await assert.rejects(open, (e) => e.is("ErrSealedKeyDoesNotOpen"), seal);
    }
  });

  test("the service refuses what does not check", async () => {
    await acme();
    const cases = [
      ["a self-delegation for another user", async () => {
        await client.registerDevice({ orgQor: kOrg, device: kit.newDevice(kBob).deviceIdentity });
      }, Code.InvalidArgument],
      ["a reception key set signed for another org", async () => {
        const device = await registered();
        const { erk } = kit.newReceptionKeyset(device, "qor:test:org:beta2");
        await client.createVerificationRequest({ orgQor: kOrg, deviceIdentitySum: device.sum, deviceKind: 4, ephemeralReceptionKeyset: erk });
      }, Code.InvalidArgument],
      ["a request for an unregistered device", async () => {
        await client.createVerificationRequest({ orgQor: kOrg, deviceIdentitySum: kit.newDevice(kAlice).sum, deviceKind: 4 });
      }, Code.FailedPrecondition],
      ["a caller outside the org", async () => {
        await control("POST", "/orgtrust/caller", { user_qor: "qor:test:user:mallory" });
        try {
          await client.getAnchor({ orgQor: kOrg });
        } finally {
          await control("POST", "/orgtrust/caller", { user_qor: kAlice });
        }
      }, Code.PermissionDenied],
      ["a verification by a device that is not verified", async () => {
        const device = await registered();
        const { requestId } = await client.createVerificationRequest({ orgQor: kOrg, deviceIdentitySum: device.sum, deviceKind: 4 });
        const stranger = kit.newDevice(kAlice);
        await client.submitVerification({
          orgQor: kOrg, requestId,
          answer: { case: "verification", value: kit.buildVerification(stranger, { subjectSum: device.sum, userId: kAlice }) },
        });
      }, Code.InvalidArgument],
    ];
    for (const [name, run, code] of cases) {
      await assert.rejects(run(), (e) => e instanceof ConnectError && e.code === code, name);
    }
  });

  test("a device-signed answer gives the requester a two-step bundle; a second answer is refused", async () => {
    const anchor = await acme();
    const bob = await control("POST", "/orgtrust/device", { org: kOrg, user: kBob });
    const device = await registered();
    const { requestId, ownDeviceNotified } = await client.createVerificationRequest({ orgQor: kOrg, deviceIdentitySum: device.sum, deviceKind: 4 });
    assert.equal(ownDeviceNotified, false);
    // Bob's device is the fake's; the fake signs for it through a control-made bundle,
    // so here the answer is made by a device this test holds, verified by the org key.
    const verifier = await registered();
    await control("POST", "/orgtrust/bundle", { org: kOrg, device: hex(verifier.sum), kind: "org-key" });
    const edge = kit.buildVerification(verifier, { subjectSum: device.sum, userId: kAlice });
    await client.submitVerification({ orgQor: kOrg, requestId, answer: { case: "verification", value: edge } });
    const answer = await client.getVerificationRequest({ lookup: { case: "requestId", value: requestId } });
    assert.equal(answer.bundle.steps.length, 2);
    assert.deepEqual(kit.verifyBundle(anchor, kit.stepsFromBundle(answer.bundle), device.sum), { userId: kAlice });
    await assert.rejects(
      client.submitVerification({ orgQor: kOrg, requestId, answer: { case: "mismatch", value: {} } }),
      (e) => e.code === Code.FailedPrecondition &&
        e.findDetails(fake.registry.getMessage("quellora.orgtrust.v1.RequestNotPending"))[0]?.state === 3);
    const state = await control("GET", "/orgtrust/state");
    assert.ok(state.devices.some((d) => d.sum === bob.device && d.made_by_fake && d.bundle_steps === 1));
    assert.ok(state.calls.some((c) => c.procedure === "SubmitVerification" && c.checks.verification === "ok"));
  });
});

describe("the requests a verifier answers", () => {
  // The org trust key, as a device that got it sealed holds it.
  async function orgTrustKey(anchor) {
    const holder = await registered();
    const { erk, priv } = kit.newReceptionKeyset(holder, kOrg);
    const { requestId } = await client.createVerificationRequest({
      orgQor: kOrg, deviceIdentitySum: holder.sum, deviceKind: 4, ephemeralReceptionKeyset: erk,
    });
    await control("POST", "/orgtrust/answer", { request: requestId });
    const { sealedKey } = await client.getVerificationRequest({ lookup: { case: "requestId", value: requestId } });
    const key = await kit.openKey({ receptionPriv: priv, sealed: sealedKey, anchor, orgURI: kOrg, deviceSum: holder.sum, requestId });
    kit.checkKeyPair(anchor, key);
    return { signer: kit.signerOfPrivate(key), key };
  }

  test("the fake opens a key sealed to a device it made and checks it against the anchor", async () => {
    const anchor = await acme();
    const { signer, key } = await orgTrustKey(anchor);
    assert.deepEqual(signer.sum, kit.anchorIdentity(anchor).sum);
    assert.throws(() => kit.checkKeyPair(anchor, kit.newOrgTrustKey().priv), (e) => e.is("ErrOrgTrustKeyMismatch"));
    const cases = [
      ["the request it answers", {}, "ok"],
      ["another request", { requestId: "vr-other" }, "orgtrust: sealed key does not open: cipher: message authentication failed"],
      ["another key", { priv: kit.newOrgTrustKey().priv }, /^orgtrust: private org trust key does not match the public one: /],
    ];
    for (const [name, forged, outcome] of cases) {
      const made = await control("POST", "/orgtrust/js-request", { org: kOrg, user: kBob, key_set: "ok" });
      assert.equal(made.key_set_offered, true);
      const got = await client.getVerificationRequest({ orgQor: kOrg, lookup: { case: "requestId", value: made.id } });
      const requester = kit.checkDeviceIdentity(got.device);
      assert.deepEqual(requester, { userId: kBob, sum: unhex(made.device) });
      const sealedKey = await kit.sealKey({
        erk: got.ephemeralReceptionKeyset, anchor, priv: key, orgURI: kOrg, subjectSum: requester.sum,
        requestId: made.id, ...forged,
      });
      const verification = kit.buildVerification(signer, { subjectSum: requester.sum, userId: kBob });
      await client.submitVerification({
        orgQor: kOrg, requestId: made.id, answer: { case: "verified", value: { verification, sealedKey } },
      });
      const { requests } = await control("GET", "/orgtrust/state");
      const opened = requests.find((r) => r.id === made.id).sealed_key_opened;
      if (typeof outcome === "string") assert.equal(opened, outcome, name);
      else assert.match(opened, outcome, name);
    }
  });

  test("a device the fake made requests with what a test asks for", async () => {
    await acme();
    const cases = [
      [{ user: kBob, kind: 1, age_s: 3 * 3600 }, { userId: kBob, kind: 1, keySet: false, age: 3 * 3600 }],
      [{ kind: 3 }, { userId: "", kind: 3, keySet: false, age: 0 }],
      [{ user: "bob@example.com", key_set: "ok" }, { userId: kBob, kind: 4, keySet: true, age: 0 }],
      [{ user: kBob, key_set: "other-org" }, { userId: kBob, kind: 4, keySet: "ErrEphemeralReceptionKeysetNotSigned", age: 0 }],
      [{ user: kBob, self_delegation: "bad" }, { selfDelegation: "ErrInvalidSelfDelegation", kind: 4, keySet: false, age: 0 }],
    ];
    for (const [ask, want] of cases) {
      const name = JSON.stringify(ask);
      const made = await control("POST", "/orgtrust/js-request", { org: kOrg, ...ask });
      assert.equal(made.words.length, 6, name);
      const got = await client.getVerificationRequest({ lookup: { case: "linkToken", value: made.token } });
      assert.equal(got.requestId, made.id, name);
      assert.equal(got.state, 1, name);
      assert.equal(got.deviceKind, want.kind, name);
      const age = Date.now() / 1000 - Number(got.createdAt.seconds);
      assert.ok(age >= want.age && age < want.age + 60, `${name}: ${age}`);
      if (want.selfDelegation) {
        assert.throws(() => kit.checkDeviceIdentity(got.device), (e) => e.is(want.selfDelegation), name);
        continue;
      }
      const requester = kit.checkDeviceIdentity(got.device);
      assert.equal(requester.userId, want.userId, name);
      if (want.keySet === false) {
        assert.equal(got.ephemeralReceptionKeyset, undefined, name);
      } else if (want.keySet === true) {
        assert.deepEqual(kit.checkReceptionKeyset(got.device.identity, got.ephemeralReceptionKeyset, kOrg), requester.sum, name);
      } else {
        assert.throws(() => kit.checkReceptionKeyset(got.device.identity, got.ephemeralReceptionKeyset, kOrg),
          (e) => e.is(want.keySet), name);
      }
    }
    const { requests } = await client.listVerificationRequests({ orgQor: kOrg });
    assert.deepEqual(requests.map((r) => r.deviceKind), [4, 4, 4, 3, 1], "newest first");
    assert.deepEqual(requests.map((r) => r.userId).slice(3), ["", kBob]);
  });

  test("a request for a registered device, and a link answered for another org", async () => {
    await acme();
    const own = await registered();
    const opened = await control("POST", "/orgtrust/open-request", { org: kOrg, device: hex(own.sum) });
    assert.equal(opened.device, hex(own.sum));
    assert.equal(opened.key_set_offered, false);
    const lookup = { case: "linkToken", value: opened.token };
    assert.equal((await client.getVerificationRequest({ orgQor: kOrg, lookup })).orgQor, kOrg);
    await assert.rejects(client.getVerificationRequest({ orgQor: "qor:test:org:beta2", lookup }),
      (e) => e.code === Code.NotFound);
    await control("POST", "/orgtrust/link-org", { org: "qor:test:org:beta2" });
    assert.equal((await client.getVerificationRequest({ orgQor: kOrg, lookup })).orgQor, "qor:test:org:beta2");
    const byId = { case: "requestId", value: opened.id };
    assert.equal((await client.getVerificationRequest({ orgQor: kOrg, lookup: byId })).orgQor, kOrg, "only links");
    await control("POST", "/orgtrust/link-org", { org: "" });
    assert.equal((await client.getVerificationRequest({ orgQor: kOrg, lookup })).orgQor, kOrg);
  });
});

describe("hung calls", () => {
  test("a hang holds the named org's calls of one procedure only, until the client gives up", async () => {
    await acme();
    await control("POST", "/orgtrust/org", {
      id: "qor:test:org:beta2", name: "Beta", members: [{ user_id: kAlice, email: "alice@example.com" }],
    });
    await control("POST", "/orgtrust/hang", { procedure: "GetAnchor", org: kOrg, ms: 60000 });
    await assert.rejects(client.getAnchor({ orgQor: kOrg }, { timeoutMs: 300 }),
      (e) => e instanceof ConnectError && e.code === Code.DeadlineExceeded);
    assert.ok((await client.getAnchor({ orgQor: "qor:test:org:beta2" }, { timeoutMs: 5000 })).anchor);
    // The hang was for one call: the next one is served.
    assert.ok((await client.getAnchor({ orgQor: kOrg }, { timeoutMs: 5000 })).anchor);
    const calls = (await control("GET", "/orgtrust/state")).calls.filter((c) => c.procedure === "GetAnchor");
    assert.deepEqual(calls.slice(-3).map((c) => c.hung), [true, false, false]);
    await assert.rejects(control("POST", "/orgtrust/hang", { procedure: "NoSuchCall" }), /no procedure NoSuchCall/);
    await control("POST", "/reset"); // lets the held call go
  });
});
