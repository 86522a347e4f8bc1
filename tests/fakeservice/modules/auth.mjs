// The service's authentication endpoints: the browser sign-in (pushed
// request, authorize, code exchange), the device-code sign-in, refresh and
// revocation, the token exchanges, and the bearer-and-proof check of API
// calls. Every POST must carry a valid DPoP proof; a refused proof, a form
// that the client should not have sent and a wrong PKCE verifier are logged
// as violations (GET /_control/violations).
import { Code, ConnectError } from "@connectrpc/connect";

import { kApiIatWindowSeconds, pkceMatches, verifyProof } from "../auth/dpop.mjs";
import { kPrefix, nowSeconds, randomText, TokenState } from "../auth/tokens.mjs";

const kTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
const kJwtType = "urn:ietf:params:oauth:token-type:jwt";
const kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

function oauth(status, error, description) {
  const body = { error };
  if (description) body.error_description = description;
  return { status, body };
}

function defaults(fake) {
  return {
    user: { sub: "usr_fake", email: "person@example.com", user_qor: "qor:user:usr_fake" },
    authorize: { mode: "approve" },
    par: {},
    device: { interval: 5, expires_in: 600, enforce_interval: false, approve: Boolean(fake.args?.["approve-sign-ins"]) },
    deviceAnswers: [],
    revokeAnswer: null,
  };
}

export function register(fake) {
  const state = new TokenState();
  const violations = [];
  let ctl = defaults(fake);

  function violate(call, path, reason) {
    const v = { seq: call?.seq, path, reason };
    violations.push(v);
    if (call) (call.violations ??= []).push(reason);
  }

  // The form's fields against the ones the endpoint takes: a missing
  // required one or one it does not take is a violation.
  function formProblem(req, required, optional = []) {
    const f = req.form;
    if (!f) return "the body is not a URL-encoded form";
    const names = [...new Set(f.keys())];
    for (const n of names) {
      if (f.getAll(n).length > 1) return `the form repeats ${n}`;
      if (!required.includes(n) && !optional.includes(n)) return `the form holds ${n}`;
    }
    for (const n of required) if (!f.get(n)) return `the form lacks ${n}`;
    return null;
  }

  // Checks the proof of a raw route; logs the decoded proof and the verdict.
  async function checkProof(req, { accessToken, jkt } = {}) {
    const result = await verifyProof(req.headers.dpop === undefined ? [] : dpopValues(req), {
      method: req.method, url: fake.url + req.path, accessToken, jkt, seen: state.seenJti,
    });
    req.call.proof = result.proof;
    req.call.jkt = result.jkt;
    req.call.verdict = result.ok ? "ok" : result.reason;
    if (!result.ok) violate(req.call, req.path, `DPoP: ${result.reason}`);
    return result;
  }

  function dpopValues(req) {
    const out = [];
    for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i].toLowerCase() === "dpop") out.push(req.rawHeaders[i + 1]);
    }
    return out;
  }

  const proofRefused = (result) => oauth(400, "invalid_dpop_proof", result.reason);

  function refuseForm(req, problem) {
    violate(req.call, req.path, problem);
    return oauth(400, "invalid_request", problem);
  }

  // The key of this proof must be the one the code, token or request is
  // bound to.
  function wrongKey(req, proof, jkt) {
    if (proof.jkt === jkt) return null;
    req.call.verdict = "the proof's key is not the bound key";
    violate(req.call, req.path, "DPoP: the proof's key is not the bound key");
    return oauth(400, "invalid_dpop_proof", "the proof's key is not the bound key");
  }

  const grants = {};

  grants.authorization_code = async (req, proof) => {
    const problem = formProblem(req, ["grant_type", "code", "code_verifier", "redirect_uri", "client_id"]);
    if (problem) return refuseForm(req, problem);
    const f = req.form;
    if (f.get("client_id") !== "qo") return refuseForm(req, `client_id is ${f.get("client_id")}`);
    const entry = state.codes.get(f.get("code"));
    if (!entry || entry.used || entry.expires <= nowSeconds()) return oauth(400, "invalid_grant", "the code is unknown, used or expired");
    entry.used = true;
    const bad = wrongKey(req, proof, entry.par.jkt);
    if (bad) return bad;
    if (!(await pkceMatches(f.get("code_verifier"), entry.par.code_challenge))) {
      req.call.pkce = "refused";
      violate(req.call, req.path, "PKCE: the verifier does not match the challenge");
      return oauth(400, "invalid_grant", "the code verifier does not match");
    }
    req.call.pkce = "verified";
    if (f.get("redirect_uri") !== entry.par.redirect_uri) {
      violate(req.call, req.path, "redirect_uri differs from the pushed one");
      return oauth(400, "invalid_grant", "redirect_uri differs from the pushed one");
    }
    return { status: 200, body: await state.issueSession(entry.user, proof.jkt) };
  };

  grants.refresh_token = async (req, proof) => {
    const problem = formProblem(req, ["grant_type", "refresh_token", "client_id"]);
    if (problem) return refuseForm(req, problem);
    const token = req.form.get("refresh_token");
    const t = state.live(state.refreshTokens, token);
    if (!t) return oauth(400, "invalid_grant", "the refresh token is not live");
    const bad = wrongKey(req, proof, t.jkt);
    if (bad) return bad;
    const answer = await state.issueSession(t.user, t.jkt);
    if (state.rotation) {
      t.state = "rotated";
    } else {
      state.refreshTokens.delete(answer.refresh_token);
      answer.refresh_token = token;
    }
    return { status: 200, body: answer };
  };

  grants[kTokenExchange] = async (req, proof) => {
    const f = req.form;
    if (f?.has("service_account")) {
      if (!auth.serviceAccountExchange) return oauth(400, "invalid_request", "no service accounts here");
      return auth.serviceAccountExchange(req, proof);
    }
    const problem = formProblem(req, ["grant_type", "subject_token", "subject_token_type", "audience"], ["organization"]);
    if (problem) return refuseForm(req, problem);
    const audience = checkAudience(req);
    if (audience) return audience;
    const s = state.live(state.sessions, f.get("subject_token"));
    if (!s) return oauth(400, "invalid_grant", "the session token is not live");
    const bad = wrongKey(req, proof, s.jkt);
    if (bad) return bad;
    return { status: 200, body: await state.issueIdentityToken(s.sub, proof.jkt) };
  };

  // `audience` must be the service's origin in lower case.
  function checkAudience(req) {
    const got = req.form.get("audience");
    if (got === fake.url.toLowerCase()) return null;
    violate(req.call, req.path, `audience is ${got}, not ${fake.url.toLowerCase()}`);
    return oauth(400, "invalid_target", `audience ${got} is not this service`);
  }

  // Verifies "Authorization: Bearer <service token>" and its proof on a
  // Connect call; answers the token's subject or throws unauthenticated.
  async function checkBearer(ctx, call) {
    const refuse = (reason) => {
      call.verdict = reason;
      violate(call, call.path, reason);
      throw new ConnectError(reason, Code.Unauthenticated);
    };
    const authz = call.headers.authorization ?? [];
    if (authz.length !== 1 || !authz[0].startsWith("Bearer ")) refuse("no Bearer authorization");
    const token = authz[0].slice("Bearer ".length);
    const t = state.live(state.serviceTokens, token);
    if (!t) {
      call.verdict = "the service token is not live";
      throw new ConnectError("the service token is not live", Code.Unauthenticated);
    }
    const result = await verifyProof(call.headers.dpop ?? [], {
      method: "POST", url: fake.url + call.path, accessToken: token, jkt: t.jkt, seen: state.seenJti,
      window: kApiIatWindowSeconds,
    });
    call.proof = result.proof;
    call.jkt = result.jkt;
    if (!result.ok) refuse(`DPoP: ${result.reason}`);
    call.verdict = "ok";
    return t.sub;
  }

  const auth = {
    grants,
    state,
    violations,
    prefix: kPrefix,
    checkProof,
    checkBearer,
    formProblem,
    violate,
    oauth,
    checkAudience,
    // Set by the service-account module: the token exchange of a provider
    // token (a form with service_account), as (req, proof) => answer.
    serviceAccountExchange: null,
    issueIdentityToken: (subject, jkt, kind) => state.issueIdentityToken(subject, jkt, kind),
  };
  fake.auth = auth;

  // --- the browser sign-in ---

  fake.route("POST", "/authn/cli/par", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const problem = formProblem(req, ["client_id", "redirect_uri", "code_challenge", "code_challenge_method", "state", "device_name", "platform"]);
    if (problem) return refuseForm(req, problem);
    const f = req.form;
    if (f.get("client_id") !== "qo") return refuseForm(req, `client_id is ${f.get("client_id")}`);
    if (!/^http:\/\/127\.0\.0\.1:[0-9]{1,5}\/callback$/.test(f.get("redirect_uri"))) return refuseForm(req, `redirect_uri is ${f.get("redirect_uri")}`);
    if (!/^[A-Za-z0-9_-]{43}$/.test(f.get("code_challenge"))) return refuseForm(req, "code_challenge is not 43 base64url characters");
    if (f.get("code_challenge_method") !== "S256") return refuseForm(req, "code_challenge_method is not S256");
    const c = ctl.par;
    const expiresIn = c.expires_in ?? 600;
    const requestUri = `urn:ietf:params:oauth:request_uri:${randomText(18)}`;
    state.pars.set(requestUri, {
      redirect_uri: f.get("redirect_uri"), code_challenge: f.get("code_challenge"), state: f.get("state"),
      device_name: f.get("device_name"), platform: f.get("platform"), jkt: proof.jkt,
      // The handle lives as advertised; an answer that advertises no usable
      // lifetime still gets the usual ten minutes.
      expires: nowSeconds() + (expiresIn > 0 ? expiresIn : 600) + 1, used: false,
    });
    const body = { expires_in: expiresIn };
    if (c.request_uri !== false) body.request_uri = requestUri;
    if (c.error) body.error = c.error;
    if (c.error_description) body.error_description = c.error_description;
    return { status: c.status ?? 201, body };
  });

  fake.route("GET", "/authn/cli/authorize", async (req) => {
    const par = state.pars.get(req.query.get("request_uri") ?? "");
    if (req.query.get("client_id") !== "qo" || !par || par.used || par.expires <= nowSeconds()) {
      return { status: 400, headers: { "content-type": "text/plain" }, body: "unknown, used or expired request_uri\n" };
    }
    par.used = true;
    const a = ctl.authorize;
    const params = new URLSearchParams();
    if (a.mode === "deny") {
      params.set("error", "access_denied");
      if (a.error_description) params.set("error_description", a.error_description);
    } else if (a.mode === "error") {
      params.set("error", a.error ?? "server_error");
      if (a.error_description) params.set("error_description", a.error_description);
    } else if (a.code !== false) {
      const code = randomText(24);
      state.codes.set(code, { par, user: { ...ctl.user }, used: false, expires: nowSeconds() + 60 });
      params.set("code", code);
    }
    params.set("state", a.state ?? par.state);
    if (a.iss !== null) params.set("iss", a.iss ?? `${fake.url}/authn`);
    return { status: 302, headers: { location: `${par.redirect_uri}?${params}` }, body: "" };
  });

  fake.route("POST", "/authn/exchange", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const grant = grants[req.form?.get("grant_type") ?? ""];
    if (!grant) return oauth(400, "unsupported_grant_type", `grant_type ${req.form?.get("grant_type")}`);
    return grant(req, proof);
  });

  // --- the device-code sign-in ---

  fake.route("POST", "/authn/device/authorize", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const problem = formProblem(req, ["client_id", "device_name", "platform"]);
    if (problem) return refuseForm(req, problem);
    const d = ctl.device;
    const device = {
      device_code: randomText(24),
      user_code: randomText(6).toUpperCase().replace(/[^A-Z0-9]/g, "X").slice(0, 8),
      jkt: proof.jkt, state: d.approve ? "approved" : "pending", interval: d.interval,
      expires: nowSeconds() + d.expires_in, last_poll: 0, user: { ...ctl.user },
    };
    state.devices.set(device.device_code, device);
    state.lastDevice = device;
    return {
      status: 200,
      body: {
        device_code: device.device_code, user_code: device.user_code,
        verification_uri: `${fake.url}/device`, expires_in: d.expires_in, interval: d.interval,
      },
    };
  });

  fake.route("POST", "/authn/device/token", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const problem = formProblem(req, ["grant_type", "device_code", "client_id"]);
    if (problem) return refuseForm(req, problem);
    if (req.form.get("grant_type") !== kDeviceGrant) return oauth(400, "unsupported_grant_type");
    const device = state.devices.get(req.form.get("device_code"));
    if (!device) return oauth(400, "invalid_grant", "unknown device code");
    const bad = wrongKey(req, proof, device.jkt);
    if (bad) return bad;
    const scripted = ctl.deviceAnswers.shift();
    if (scripted && scripted.session) {
      // A real session, under the scripted status.
      state.devices.delete(device.device_code);
      return { status: scripted.status ?? 200, body: await state.issueSession(device.user, device.jkt) };
    }
    if (scripted) return { status: scripted.status ?? 400, headers: scripted.content_type ? { "content-type": scripted.content_type } : {}, body: scripted.body ?? "" };
    const now = Date.now();
    if (ctl.device.enforce_interval && device.last_poll && now - device.last_poll < device.interval * 1000) {
      device.interval += 5;
      device.last_poll = now;
      return oauth(400, "slow_down");
    }
    device.last_poll = now;
    if (device.state === "denied") return oauth(400, "access_denied");
    if (device.state === "expired" || device.expires <= nowSeconds()) return oauth(400, "expired_token");
    if (device.state !== "approved") return oauth(400, "authorization_pending");
    state.devices.delete(device.device_code);
    return { status: 200, body: await state.issueSession(device.user, device.jkt) };
  });

  // --- refresh token revocation ---

  fake.route("POST", "/authn/refresh/revoke", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const problem = formProblem(req, ["refresh_token"]);
    if (problem) return refuseForm(req, problem);
    const t = state.refreshTokens.get(req.form.get("refresh_token"));
    if (t && t.state === "live") t.state = "revoked";
    return ctl.revokeAnswer ?? { status: 200, body: {} };
  });

  // --- the service token ---

  fake.route("POST", "/servicetoken/exchange", async (req) => {
    const proof = await checkProof(req);
    if (!proof.ok) return proofRefused(proof);
    const problem = formProblem(req, ["grant_type", "subject_token", "subject_token_type"]);
    if (problem) return refuseForm(req, problem);
    const f = req.form;
    if (f.get("grant_type") !== kTokenExchange) return oauth(400, "unsupported_grant_type");
    if (f.get("subject_token_type") !== kJwtType) return refuseForm(req, `subject_token_type is ${f.get("subject_token_type")}`);
    const t = state.live(state.identityTokens, f.get("subject_token"));
    if (!t) return oauth(400, "invalid_grant", "the identity token is not live");
    const bad = wrongKey(req, proof, t.jkt);
    if (bad) return bad;
    return { status: 200, body: state.issueServiceToken(t.sub, proof.jkt) };
  });

  // --- controls ---

  fake.control("GET", "/violations", async () => violations);
  // Every Connect call is checked unless a test (or the benchmark) turns
  // the check off; a reset turns it on again.
  fake.connectAuth = checkBearer;
  fake.control("POST", "/auth", async (b) => {
    fake.connectAuth = b.check === false ? null : checkBearer;
    return { check: fake.connectAuth !== null };
  });
  fake.control("POST", "/auth/user", async (b) => {
    ctl.user = { ...ctl.user, ...b };
    return ctl.user;
  });
  fake.control("POST", "/auth/authorize", async (b) => {
    ctl.authorize = { mode: "approve", ...b };
    return {};
  });
  fake.control("POST", "/auth/par", async (b) => {
    ctl.par = { ...b };
    return {};
  });
  fake.control("POST", "/auth/device", async (b) => {
    ctl.device = { ...ctl.device, ...b };
    return {};
  });
  // approve, deny or expire a user_code (the latest device sign-in when none
  // is given).
  fake.control("POST", "/auth/device/:action", async (b, p) => {
    if (p.action === "answers") {
      ctl.deviceAnswers.push(...(b.answers ?? []));
      return {};
    }
    const to = { approve: "approved", deny: "denied", expire: "expired" }[p.action];
    if (!to) throw { status: 404, message: `no device action ${p.action}` };
    const device = b?.user_code
      ? [...state.devices.values()].find((d) => d.user_code === b.user_code)
      : state.lastDevice;
    if (!device) throw { status: 404, message: "no such device sign-in" };
    device.state = to;
    return {};
  });
  fake.control("POST", "/auth/lifetimes", async (b) => {
    for (const k of ["session", "refresh", "identity", "service"]) if (b[k] !== undefined) state.lifetimes[k] = b[k];
    return state.lifetimes;
  });
  fake.control("POST", "/auth/rotation", async (b) => {
    state.rotation = Boolean(b.on);
    return {};
  });
  fake.control("POST", "/auth/expire", async (b) => {
    if (!state.expire(b.token)) throw { status: 404, message: "no such token" };
    return {};
  });
  fake.control("POST", "/auth/revoke", async (b) => {
    ctl.revokeAnswer = b.status === undefined ? null : { status: b.status, body: b.body ?? "" };
    return {};
  });
  // A session for the approval user without a browser, for tests of what
  // comes after a sign-in: {jkt} -> the token answer.
  fake.control("POST", "/auth/session", async (b) => {
    if (!b.jkt) throw { status: 400, message: "session needs the jkt of the DPoP key" };
    return state.issueSession({ ...ctl.user }, b.jkt);
  });

  fake.onReset(() => {
    state.reset();
    ctl = defaults(fake);
    violations.length = 0;
    fake.connectAuth = checkBearer;
  });
}
