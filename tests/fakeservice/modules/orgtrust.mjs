// The org trust service, quellora.orgtrust.v1.OrgTrustService: org trust
// keys, registered devices, verification requests and bundles, every
// statement made and checked in JavaScript (../trust/kit.mjs).
//
// Organisations are those of the seed (fake.seed.orgs, served by
// modules/vault.mjs); POST /_control/orgtrust/org adds one and gives it an
// org trust key. Only members of an org (a member's user_id is the user's
// user_qor) may call for it; the caller is the user of the Bearer token's
// subject when the auth check is on, else the person of the latest session.
// Controls are listed in ../README.md.
import { timestampFromDate } from "@bufbuild/protobuf/wkt";
import { Code, ConnectError } from "@connectrpc/connect";

import { randomBytes } from "../trust/keys.mjs";
import { equalBytes, kMaxSteps, trustKit } from "../trust/kit.mjs";

const kService = "quellora.orgtrust.v1.OrgTrustService";
const kPending = 1;
const kVerified = 3;
const kRejected = 4;
const kClosed = 5;
const kStateNames = { 0: "unspecified", 1: "pending", 3: "verified", 4: "rejected", 5: "closed" };

const hex = (b) => Buffer.from(b ?? []).toString("hex");
const b64 = (b) => Buffer.from(b ?? []).toString("base64");
const fail = (code, message, details) => {
  throw new ConnectError(message, code, undefined, details);
};
const badControl = (message, status = 400) => ({ status, message });

export function register(fake) {
  const kit = trustKit(fake.registry);
  const S = kit.schemas;
  let st;
  const reset = () => {
    st = {
      trust: new Map(), // org id -> {key, history: [keys], mode: ok|none|invalid, invalid, teamId}
      devices: new Map(), // `${org} ${sum hex}` -> device
      jsDevices: new Map(), // sum hex -> a device the fake made (kit.newDevice)
      requests: new Map(), // request id -> request
      bundles404: null, // the core fault that answers GetVerificationBundle with a bare 404
      bundlesUnimplemented: false,
      caller: null, // a user_qor that stands for every caller
      linkOrg: null, // the org_qor that link-token lookups answer with
      hangs: [], // {procedure, org, count, ms}: calls held before they are served
    };
  };
  const releaseHangs = () => {
    for (const h of st?.hangs ?? []) for (const release of h.held) release();
  };
  reset();
  fake.onReset(releaseHangs);
  fake.onReset(reset);
  // For the vault use module's check of a recipient device's bundle.
  fake.orgTrust = { anchorOf: (org) => st.trust.get(org)?.key?.pub ?? null };

  // --- organisations and callers ---

  const orgs = () => fake.seed.orgs ?? [];
  const orgOf = (id) => orgs().find((o) => o.id === id);

  // The caller's user_qor.
  function callerOf(ctx) {
    if (st.caller) return st.caller;
    const sessions = [...(fake.auth?.state?.sessions?.values() ?? [])];
    const subject = fake.callOf(ctx)?.subject;
    const session = subject !== undefined && subject !== null
      ? sessions.findLast((s) => s.sub === subject)
      : sessions.at(-1);
    if (!session?.user_qor) fail(Code.Unauthenticated, "the fake knows no person for this call");
    return session.user_qor;
  }

  // The org, when the caller is a member of it.
  function memberOrg(ctx, id) {
    const org = orgOf(id);
    if (!org) fail(Code.NotFound, `no organization ${id}`);
    const user = callerOf(ctx);
    if (!(org.members ?? []).some((m) => m.user_id === user)) {
      fail(Code.PermissionDenied, `${user} is not a member of ${id}`);
    }
    return { org, user };
  }

  const checks = (ctx) => (fake.callOf(ctx).checks ??= {});
  const deviceKey = (org, sum) => `${org} ${hex(sum)}`;
  const deviceOf = (org, sum) => st.devices.get(deviceKey(org, sum));
  const stepsOf = (device) => (device?.bundle && !device.revoked ? kit.stepsFromBundle(device.bundle) : []);

  // A new pending request of a registered device; the device's older
  // pending requests close. `receptionPriv` is the private half of the
  // offered key set when the fake made it (its answer is then opened).
  function openRequest(device, { kind, erk = null, receptionPriv = null, createdAt = new Date() }) {
    for (const r of st.requests.values()) {
      if (r.org === device.org && equalBytes(r.deviceSum, device.sum) && r.state === kPending) r.state = kClosed;
    }
    const notified = !!device.userId && [...st.devices.values()].some((d) =>
      d.org === device.org && d.userId === device.userId && !equalBytes(d.sum, device.sum) && !d.revoked &&
      (d.bundle || d.holdsKey));
    const request = {
      id: `vr-${hex(randomBytes(8))}`,
      token: Buffer.from(randomBytes(18)).toString("base64url"),
      org: device.org,
      deviceSum: device.sum,
      deviceKind: kind,
      createdAt,
      state: kPending,
      erk: erk ?? null,
      receptionPriv,
      sealedKeyOpened: null,
      gone: false,
      answer: null,
      bundle: null,
      sealedKey: null,
      notified,
    };
    st.requests.set(request.id, request);
    return request;
  }

  function registerDevice(org, deviceIdentity, userId, sum) {
    const key = deviceKey(org, sum);
    const old = st.devices.get(key);
    const device = old ?? { org, sum, registeredAt: new Date(), bundle: null, revoked: false, holdsKey: false };
    device.identity = old?.identity ?? deviceIdentity;
    device.userId = userId;
    st.devices.set(key, device);
    return device;
  }

  // --- the procedures ---

  // Holds a call that an armed hang matches (procedure, and org when the hang
  // names one) for the hang's time, then serves it; the client's deadline
  // ends it first.
  async function hangIf(procedure, req, ctx) {
    const h = st.hangs.find((x) => x.count > 0 && x.procedure === procedure && (!x.org || x.org === req.orgQor));
    if (!h) return;
    h.count--;
    fake.callOf(ctx).hung = true;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, h.ms);
      timer.unref();
      h.held.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  const procedures = {
    GetAnchor: async (req, ctx) => {
      memberOrg(ctx, req.orgQor);
      const t = st.trust.get(req.orgQor);
      if (!t || t.mode === "none") return {};
      return { anchor: t.mode === "invalid" ? t.invalid : t.key.pub, orgTrustTeamId: t.teamId };
    },

    RegisterDevice: async (req, ctx) => {
      const { user } = memberOrg(ctx, req.orgQor);
      let checked;
      try {
        checked = kit.checkDeviceIdentity(req.device);
      } catch (e) {
        checks(ctx).self_delegation = e.message;
        fail(Code.InvalidArgument, `the device's self-delegation does not check: ${e.message}`);
      }
      if (checked.userId !== user) {
        checks(ctx).self_delegation = `names ${checked.userId || "no user"}, not ${user}`;
        fail(Code.InvalidArgument, `the self-delegation names ${checked.userId || "no user"}, not the caller ${user}`);
      }
      checks(ctx).self_delegation = "ok";
      registerDevice(req.orgQor, req.device, checked.userId, checked.sum);
      return { deviceIdentitySum: checked.sum };
    },

    CreateVerificationRequest: async (req, ctx) => {
      const { user } = memberOrg(ctx, req.orgQor);
      const device = deviceOf(req.orgQor, req.deviceIdentitySum);
      if (!device || device.userId !== user) {
        fail(Code.FailedPrecondition, "the device is not registered for the caller in this org");
      }
      if (!st.trust.has(req.orgQor)) fail(Code.FailedPrecondition, `org ${req.orgQor} has no org trust`);
      const erk = req.ephemeralReceptionKeyset;
      if (erk) {
        try {
          kit.checkReceptionKeyset(device.identity.identity, erk, req.orgQor);
          const header = kit.decode(S.HybridKeySet, erk.keyset.hybridKeySet);
          const kinds = header.keys.map((k) => kindName(k.publicKeySpec));
          if (!kinds.includes("mlkem1024")) throw new Error("the reception key set has no ML-KEM-1024 slot");
          if (kinds.some((k) => k !== "x448" && k !== "mlkem1024")) throw new Error(`the reception key set holds ${kinds.join(", ")}`);
        } catch (e) {
          checks(ctx).reception_keyset = e.message;
          fail(Code.InvalidArgument, `the reception key set does not check: ${e.message}`);
        }
        checks(ctx).reception_keyset = "ok";
      } else {
        checks(ctx).reception_keyset = "absent";
      }
      const request = openRequest(device, { kind: req.deviceKind, erk });
      return { requestId: request.id, linkToken: request.token, ownDeviceNotified: request.notified };
    },

    GetVerificationRequest: async (req, ctx) => {
      const lookup = req.lookup;
      const r = lookup.case === "requestId" ? st.requests.get(lookup.value)
        : lookup.case === "linkToken" ? [...st.requests.values()].find((x) => x.token === lookup.value) : null;
      // A link-token lookup may be set to answer as a request of another org.
      const swapped = lookup.case === "linkToken" && st.linkOrg;
      if (!r || r.gone || (req.orgQor && req.orgQor !== r.org && !swapped)) fail(Code.NotFound, "no such verification request");
      memberOrg(ctx, r.org);
      const device = deviceOf(r.org, r.deviceSum);
      return {
        requestId: r.id,
        device: device?.identity,
        state: r.state,
        bundle: r.bundle ?? undefined,
        orgQor: swapped ? st.linkOrg : r.org,
        deviceKind: r.deviceKind,
        createdAt: timestampFromDate(r.createdAt),
        ephemeralReceptionKeyset: r.erk ?? undefined,
        sealedKey: r.sealedKey ?? undefined,
      };
    },

    ListVerificationRequests: async (req, ctx) => {
      memberOrg(ctx, req.orgQor);
      const pending = [...st.requests.values()]
        .filter((r) => r.org === req.orgQor && r.state === kPending && !r.gone)
        .sort((a, b) => b.createdAt - a.createdAt);
      return {
        requests: pending.map((r) => ({
          requestId: r.id,
          userId: deviceOf(r.org, r.deviceSum)?.userId ?? "",
          createdAt: timestampFromDate(r.createdAt),
          deviceKind: r.deviceKind,
        })),
      };
    },

    SubmitVerification: async (req, ctx) => {
      const r = st.requests.get(req.requestId);
      if (!r || r.gone || r.org !== req.orgQor) fail(Code.NotFound, "no such verification request");
      memberOrg(ctx, r.org);
      if (r.state !== kPending) {
        fail(Code.FailedPrecondition, "the verification request is not pending", [
          { desc: fake.registry.getMessage("quellora.orgtrust.v1.RequestNotPending"), value: { state: r.state } },
        ]);
      }
      const answer = req.answer;
      const requester = deviceOf(r.org, r.deviceSum);
      switch (answer.case) {
        case "mismatch":
          r.state = kRejected;
          r.answer = "mismatch";
          return {};
        case "verification": {
          if (r.erk) fail(Code.InvalidArgument, "the request offered a reception key set: answer with verified");
          const steps = checkAnswer(ctx, r, requester, answer.value);
          if (steps.length > kMaxSteps) fail(Code.InvalidArgument, "the requester's bundle would be too long");
          r.state = kVerified;
          r.answer = steps.length === 1 ? "org-key" : "device";
          r.bundle = kit.bundleOf(steps);
          requester.bundle = r.bundle;
          return {};
        }
        case "verified": {
          if (!r.erk) fail(Code.InvalidArgument, "the request offered no reception key set: answer with a verification");
          const steps = checkAnswer(ctx, r, requester, answer.value.verification);
          if (steps.length !== 1) fail(Code.InvalidArgument, "a sealed key comes with a verification by the org trust key");
          const sealed = answer.value.sealedKey;
          const entries = sealed?.exchangeCiphertext?.ciphertexts ?? [];
          if (entries.length !== 2 || entries[0].key.length !== 56 || entries[1].key.length !== 1568) {
            checks(ctx).sealed_key = "not two entries of 56 and 1568 bytes";
            fail(Code.InvalidArgument, "the sealed key is not sealed to an X448 and ML-KEM-1024 reception key set");
          }
          checks(ctx).sealed_key = "ok";
          if (r.receptionPriv) {
            // The fake made the requester: it opens the key as the requester
            // would and checks that the key pairs with the anchor.
            r.sealedKeyOpened = await openedKeyCheck(r, sealed);
            checks(ctx).sealed_key_opened = r.sealedKeyOpened;
          }
          r.state = kVerified;
          r.answer = "sealed";
          r.sealedKey = sealed;
          requester.holdsKey = true;
          return {};
        }
      }
      fail(Code.InvalidArgument, "the answer is missing");
    },

    GetVerificationBundle: async (req, ctx) => {
      if (st.bundlesUnimplemented) fail(Code.Unimplemented, `${kService}.GetVerificationBundle is not implemented`);
      memberOrg(ctx, req.orgQor);
      const device = deviceOf(req.orgQor, req.deviceIdentitySum);
      return device?.bundle && !device.revoked ? { bundle: device.bundle } : {};
    },

    ListDevices: async (req, ctx) => {
      memberOrg(ctx, req.orgQor);
      return {
        devices: [...st.devices.values()]
          .filter((d) => d.org === req.orgQor && d.userId === req.userId)
          .map((d) => ({
            deviceIdentitySum: d.sum,
            registeredAt: timestampFromDate(d.registeredAt),
            standing: { userId: d.userId },
            identity: d.identity,
          })),
      };
    },
  };
  fake.service(kService, Object.fromEntries(Object.entries(procedures).map(([name, fn]) => [
    name,
    async (req, ctx) => {
      await hangIf(name, req, ctx);
      return fn(req, ctx);
    },
  ])));

  // "ok" when the sealed key opens with the requester's private reception
  // key set, bound to the anchor, org, requester and request, and the
  // opened key set signs a probe that verifies under the anchor; else why not.
  async function openedKeyCheck(r, sealed) {
    const t = st.trust.get(r.org);
    try {
      const opened = await kit.openKey({
        receptionPriv: r.receptionPriv, sealed, anchor: t.key.pub, orgURI: r.org, deviceSum: r.deviceSum, requestId: r.id,
      });
      kit.checkKeyPair(t.key.pub, opened);
      return "ok";
    } catch (e) {
      return e.message;
    }
  }

  const kindName = (spec) => {
    const u = spec?.union;
    if (u?.case === "diffieHellman" && u.value?.union?.value?.union?.case === "x448") return "x448";
    if (u?.case === "keyEncapsulation" && u.value?.union?.value?.union?.case === "v1024") return "mlkem1024";
    return u?.case ?? "none";
  };

  // The requester's new bundle when the verification is issued by the org
  // trust key, or by a registered device of the org whose own bundle checks,
  // for the requester and its user; else invalid_argument.
  function checkAnswer(ctx, r, requester, edge) {
    const t = st.trust.get(r.org);
    let steps;
    try {
      if (!t) throw new Error(`org ${r.org} has no org trust`);
      if (!edge) throw new Error("no verification");
      if (equalBytes(edge.issuerNodeSum, t.key.sum)) {
        steps = [{ verification: edge }];
      } else {
        const issuer = deviceOf(r.org, edge.issuerNodeSum);
        if (!issuer || issuer.revoked || !issuer.bundle) throw new Error("the issuer is neither the anchor nor a verified device of the org");
        steps = [{ verification: edge, issuerIdentity: issuer.identity.identity }, ...stepsOf(issuer)];
      }
      const standing = kit.verifyBundle(t.key.pub, steps, r.deviceSum);
      if (standing.userId !== requester.userId) {
        throw new Error(`the verification names ${standing.userId || "no user"}, the requester is ${requester.userId}`);
      }
    } catch (e) {
      checks(ctx).verification = e.message;
      fail(Code.InvalidArgument, `the verification does not check: ${e.message}`);
    }
    checks(ctx).verification = "ok";
    return steps;
  }

  // --- controls ---

  function orgInfo(id) {
    const org = orgOf(id);
    const t = st.trust.get(id);
    const out = { id, name: org?.name ?? "", org_trust: !!t };
    if (t) {
      Object.assign(out, {
        mode: t.mode,
        anchor_sum: hex(t.key.sum),
        anchor_words: t.key.words,
        anchor_b64: b64(kit.encode(S.HKSWDK, t.key.pub)),
        team_id: hex(t.teamId),
      });
    }
    return out;
  }

  function newTrust() {
    return { key: kit.newOrgTrustKey(), history: [], mode: "ok", invalid: kit.newInvalidAnchor(), teamId: randomBytes(16) };
  }

  // Serves the seed's organisations again through the vault module's control.
  async function reloadOrgService() {
    const c = fake.controls.find((x) => x.method === "POST" && x.re.test("/vault/seed"));
    if (c) await c.handler({ orgs: fake.seed.orgs, vaults: fake.seed.vaults ?? [] }, {}, new URLSearchParams());
  }

  const trustOf = (org) => {
    const t = st.trust.get(org);
    if (!t) throw badControl(`org ${org} has no org trust`);
    return t;
  };

  function findRequest(which, org) {
    const all = [...st.requests.values()].filter((r) => !org || r.org === org);
    const r = !which || which === "latest"
      ? all.filter((x) => x.state === kPending && !x.gone).sort((a, b) => b.createdAt - a.createdAt)[0]
      : all.find((x) => x.id === which || x.token === which);
    if (!r) throw badControl(`no request ${which ?? "pending"}`, 404);
    return r;
  }

  function findDevice(org, which) {
    const all = [...st.devices.values()].filter((d) => d.org === org);
    const d = !which || which === "latest"
      ? all.filter((x) => !st.jsDevices.has(hex(x.sum))).sort((a, b) => b.registeredAt - a.registeredAt)[0]
      : all.find((x) => hex(x.sum) === which);
    if (!d) throw badControl(`no device ${which ?? "of a person"} in ${org}`, 404);
    return d;
  }

  const memberId = (org, who) => {
    const m = (orgOf(org)?.members ?? []).find((x) => x.user_id === who || x.email === who);
    if (!m) throw badControl(`${who} is no member of ${org}`);
    return m.user_id;
  };

  // A device the fake makes and registers for a member, verified by `bundle`
  // steps above it (none: a one-step bundle of the org trust key).
  function jsDevice(org, userId, above) {
    const t = trustOf(org);
    const d = kit.newDevice(userId);
    st.jsDevices.set(hex(d.sum), d);
    const device = registerDevice(org, d.deviceIdentity, userId, d.sum);
    const steps = above
      ? [{ verification: kit.buildVerification(above.signer, { subjectSum: d.sum, userId }), issuerIdentity: above.signer.vertex }, ...above.steps]
      : [{ verification: kit.buildVerification(t.key, { subjectSum: d.sum, userId }) }];
    device.bundle = kit.bundleOf(steps);
    return { signer: d, steps, device };
  }

  // The edge with a bit of its last member signature flipped.
  function flipSignature(edge) {
    const sig = kit.decode(S.Signature, edge.signature);
    const member = sig.signatures[sig.signatures.length - 1];
    member[member.length >> 1] ^= 0x01;
    edge.signature = kit.encode(S.Signature, sig);
    return edge;
  }

  // The steps of a bundle of `kind` for the device.
  function forgeBundle(org, device, kind, by) {
    const t = trustOf(org);
    const subject = { subjectSum: device.sum, userId: device.userId };
    const members = orgOf(org)?.members ?? [];
    const other = by ? memberId(org, by) : members.find((m) => m.user_id !== device.userId)?.user_id ?? device.userId;
    const steps = /^steps:(\d+)$/.exec(kind);
    if (steps) {
      const n = Number(steps[1]);
      if (n < 1) throw badControl("steps:N needs N of 1 or more");
      let above = null;
      for (let i = 0; i < n - 1; i++) above = jsDevice(org, other, above);
      return above
        ? [{ verification: kit.buildVerification(above.signer, subject), issuerIdentity: above.signer.vertex }, ...above.steps]
        : [{ verification: kit.buildVerification(t.key, subject) }];
    }
    switch (kind) {
      case "org-key":
        return [{ verification: kit.buildVerification(t.key, subject) }];
      case "device": {
        const issuer = jsDevice(org, other, null);
        return [{ verification: kit.buildVerification(issuer.signer, subject), issuerIdentity: issuer.signer.vertex }, ...issuer.steps];
      }
      case "bad-signature":
        return [{ verification: flipSignature(kit.buildVerification(t.key, subject)) }];
      case "other-user":
        return [{ verification: kit.buildVerification(t.key, { subjectSum: device.sum, userId: other }) }];
      case "other-device": {
        const d = kit.newDevice(device.userId);
        return [{ verification: kit.buildVerification(t.key, { subjectSum: d.sum, userId: device.userId }) }];
      }
      case "old-anchor": {
        const old = t.history.at(-1) ?? kit.newOrgTrustKey();
        return [{ verification: kit.buildVerification(old, subject) }];
      }
    }
    throw badControl(`unknown bundle kind ${kind}`);
  }

  const requestInfo = (r) => ({
    id: r.id,
    token: r.token,
    org: r.org,
    device: hex(r.deviceSum),
    state: r.gone ? "gone" : kStateNames[r.state] ?? String(r.state),
    key_set_offered: !!r.erk,
    answer: r.answer,
    own_device_notified: r.notified,
    created_at: r.createdAt.toISOString(),
    sealed_key_opened: r.sealedKeyOpened,
  });

  const createdAt = (b) => new Date(Date.now() - 1000 * Number(b?.age_s ?? 0));

  function putOrg(b) {
    if (!b?.id) throw badControl("an org needs an id");
    const seedOrg = {
      id: b.id, name: b.name ?? "", members: b.members ?? [], groups: b.groups ?? [],
      vaults: b.vaults ?? [], shared: b.shared ?? [],
    };
    fake.seed.orgs = [...orgs().filter((o) => o.id !== b.id), seedOrg];
    if (b.org_trust ?? true) st.trust.set(b.id, st.trust.get(b.id) ?? newTrust());
    else st.trust.delete(b.id);
  }

  fake.control("POST", "/orgtrust/org", async (b) => {
    putOrg(b);
    await reloadOrgService();
    return orgInfo(b.id);
  });

  // The seed's organisations become these alone, in this order.
  fake.control("POST", "/orgtrust/orgs", async (b) => {
    fake.seed.orgs = [];
    for (const org of b?.orgs ?? []) putOrg(org);
    await reloadOrgService();
    return { orgs: orgs().map((o) => orgInfo(o.id)) };
  });

  fake.control("POST", "/orgtrust/anchor", async (b) => {
    const t = trustOf(b?.org);
    switch (b.mode) {
      case "rotate":
        t.history.push(t.key);
        t.key = kit.newOrgTrustKey();
        t.mode = "ok";
        break;
      case "restore":
        if (t.mode === "ok" && t.history.length) t.key = t.history.pop();
        t.mode = "ok";
        break;
      case "none":
      case "invalid":
        t.mode = b.mode;
        break;
      default:
        throw badControl(`unknown anchor mode ${b.mode}`);
    }
    return orgInfo(b.org);
  });

  // Answers a pending request as a holder of the org trust key.
  fake.control("POST", "/orgtrust/answer", async (b) => {
    const r = findRequest(b?.request, b?.org);
    if (r.state !== kPending || r.gone) throw badControl(`request ${r.id} is not pending`, 409);
    const t = trustOf(r.org);
    const requester = deviceOf(r.org, r.deviceSum);
    const verification = kit.buildVerification(t.key, { subjectSum: r.deviceSum, userId: requester.userId });
    const seal = b.seal ?? "ok";
    r.state = kVerified;
    if (!r.erk) {
      // No key can be sealed: the requester gets a bundle of one step.
      r.answer = "org-key";
      r.bundle = kit.bundleOf([{ verification }]);
      requester.bundle = r.bundle;
      return requestInfo(r);
    }
    r.answer = `sealed:${seal}`;
    if (seal === "none") return requestInfo(r);
    const bind = { orgURI: r.org, subjectSum: r.deviceSum, requestId: r.id };
    if (seal === "other-request") bind.requestId = `${r.id}-other`;
    else if (seal === "other-org") bind.orgURI = `${r.org}-other`;
    else if (seal === "other-device") bind.subjectSum = kit.newDevice(requester.userId).sum;
    else if (seal !== "ok") throw badControl(`unknown seal ${seal}`);
    r.sealedKey = await kit.sealKey({ erk: r.erk, anchor: t.key.pub, priv: t.key.priv, ...bind });
    requester.holdsKey = seal === "ok";
    return requestInfo(r);
  });

  fake.control("POST", "/orgtrust/request-state", async (b) => {
    const r = findRequest(b?.request, b?.org);
    switch (b.state) {
      case "rejected": r.state = kRejected; r.answer = "mismatch"; break;
      case "closed": r.state = kClosed; break;
      case "gone": r.gone = true; break;
      default: throw badControl(`unknown request state ${b.state}`);
    }
    return requestInfo(r);
  });

  fake.control("POST", "/orgtrust/bundle", async (b) => {
    const device = findDevice(b?.org, b?.device);
    if (b.kind === "none") {
      device.bundle = null;
      return { device: hex(device.sum), steps: 0 };
    }
    const steps = forgeBundle(b.org, device, b.kind ?? "org-key", b.by);
    device.bundle = kit.bundleOf(steps);
    device.revoked = false;
    return { device: hex(device.sum), steps: steps.length, bundle_b64: b64(kit.encode(S.VerificationBundle, device.bundle)) };
  });

  fake.control("POST", "/orgtrust/bundles-unimplemented", async (b) => {
    const mode = b?.mode ?? "connect";
    st.bundlesUnimplemented = mode === "connect";
    if (st.bundles404) st.bundles404.count = 0;
    st.bundles404 = null;
    if (mode === "404") {
      st.bundles404 = {
        path: `/${kService}/GetVerificationBundle`, count: Number.MAX_SAFE_INTEGER, skip: 0,
        status: 404, body: "404 page not found\n", content_type: "text/plain; charset=utf-8",
      };
      fake.faults.push(st.bundles404);
    } else if (mode !== "connect" && mode !== "off") {
      throw badControl(`unknown mode ${mode}`);
    }
    return { mode };
  });

  fake.control("POST", "/orgtrust/revoke", async (b) => {
    const device = findDevice(b?.org, b?.device);
    device.revoked = true;
    device.holdsKey = false;
    return { device: hex(device.sum) };
  });

  // A device the fake makes for a member, registered and verified by the
  // org trust key (or not, with verified false).
  fake.control("POST", "/orgtrust/device", async (b) => {
    const made = jsDevice(b?.org, memberId(b?.org, b?.user), null);
    if (b.verified === false) made.device.bundle = null;
    return { device: hex(made.signer.sum), words: made.signer.words, vertex_b64: b64(made.signer.vertex) };
  });

  // A device the fake makes for a member (none: a device of no person),
  // registered and not verified, and its open request: `kind` (the
  // DeviceKind number, 4 by default), `key_set` "none" (default), "ok" (a
  // reception key set signed for the org, its private half kept) or
  // "other-org" (signed for another org), `self_delegation` "ok" or "bad" (a
  // bit of its signature flipped), `age_s` (created that long ago).
  fake.control("POST", "/orgtrust/js-request", async (b) => {
    const org = b?.org;
    trustOf(org);
    const userId = b.user ? memberId(org, b.user) : "";
    const d = kit.newDevice(userId);
    const selfDelegation = b.self_delegation ?? "ok";
    if (selfDelegation === "bad") flipSignature(d.deviceIdentity.selfDelegation);
    else if (selfDelegation !== "ok") throw badControl(`unknown self_delegation ${selfDelegation}`);
    st.jsDevices.set(hex(d.sum), d);
    const device = registerDevice(org, d.deviceIdentity, userId, d.sum);
    let erk = null;
    let receptionPriv = null;
    const keySet = b.key_set ?? "none";
    if (keySet === "ok" || keySet === "other-org") {
      ({ erk, priv: receptionPriv } = kit.newReceptionKeyset(d, keySet === "ok" ? org : `${org}-other`));
    } else if (keySet !== "none") {
      throw badControl(`unknown key_set ${keySet}`);
    }
    const r = openRequest(device, { kind: b.kind ?? 4, erk, receptionPriv, createdAt: createdAt(b) });
    return { ...requestInfo(r), words: d.words };
  });

  // A request without a key set for a device already registered (sum in
  // hex; none: the latest registered device of a person), such as qo's own.
  fake.control("POST", "/orgtrust/open-request", async (b) => {
    trustOf(b?.org);
    const device = findDevice(b.org, b.device);
    return requestInfo(openRequest(device, { kind: b.kind ?? 4, createdAt: createdAt(b) }));
  });

  // Link-token lookups find the request by its token whatever org was
  // asked and answer it with `org_qor` = org (empty: as it is).
  fake.control("POST", "/orgtrust/link-org", async (b) => {
    st.linkOrg = b?.org || null;
    return { org: st.linkOrg };
  });

  // The next `count` calls of the procedure (of the org, when named) hang
  // for `ms` before they are served.
  fake.control("POST", "/orgtrust/hang", async (b) => {
    if (!b?.procedure || !(b.procedure in procedures)) throw badControl(`no procedure ${b?.procedure} to hang`);
    const h = { procedure: b.procedure, org: b.org ?? null, count: b.count ?? 1, ms: b.ms ?? 60000, held: [] };
    st.hangs.push(h);
    return { procedure: h.procedure, org: h.org, count: h.count, ms: h.ms };
  });

  fake.control("POST", "/orgtrust/caller", async (b) => {
    st.caller = b?.user_qor || null;
    return { caller: st.caller };
  });

  fake.control("GET", "/orgtrust/state", async () => ({
    orgs: orgs().map((o) => orgInfo(o.id)),
    devices: [...st.devices.values()].map((d) => ({
      org: d.org,
      sum: hex(d.sum),
      words: kit.sixWords(d.sum),
      user: d.userId,
      registered_at: d.registeredAt.toISOString(),
      bundle_steps: d.bundle ? d.bundle.steps.length : 0,
      revoked: d.revoked,
      holds_key: d.holdsKey,
      made_by_fake: st.jsDevices.has(hex(d.sum)),
    })),
    requests: [...st.requests.values()].map(requestInfo),
    calls: fake.calls
      .filter((c) => c.path?.startsWith(`/${kService}/`))
      .map((c) => ({
        procedure: c.path.slice(kService.length + 2),
        body_hex: hex(Buffer.from(c.request_b64 ?? "", "base64")),
        timeout_ms: c.headers?.["connect-timeout-ms"]?.[0] ?? null,
        time: c.time,
        status: c.status,
        code: c.code,
        checks: c.checks ?? {},
        fault: c.fault,
        hung: !!c.hung,
      })),
  }));
}

