// Service accounts: their keys and workload bindings, the two grants of
// /authn/exchange that prove one (the JWT bearer grant with a key's signed
// assertion, and the token exchange of a provider token that a binding
// admits), the fake's CI issuer that mints provider tokens, and the GitHub
// Actions token service on the plain port.
//
// The grants go into the auth module's dispatch table (fake.auth); the
// identity token they answer with is the auth module's, bound to the
// request's proof key. Crypto is noble's; WebCrypto only reads key files.
import { randomBytes } from "node:crypto";

import { ed25519 } from "@noble/curves/ed25519.js";
import { p256, p384, p521 } from "@noble/curves/nist.js";

const kJWTBearer = "urn:ietf:params:oauth:grant-type:jwt-bearer";
const kTokenExchange = "urn:ietf:params:oauth:grant-type:token-exchange";
const kJWTType = "urn:ietf:params:oauth:token-type:jwt";
// Assertions may live at most this long.
const kMaxAssertionLife = 300;

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
const fromB64url = (text) => new Uint8Array(Buffer.from(text, "base64url"));
const now = () => Math.floor(Date.now() / 1000);

// An OAuth error answer.
function oauthError(status, error, description) {
  return { status, body: { error, error_description: description } };
}

// The three parts of a compact JWS; null when it is none.
function splitJWS(token) {
  const parts = String(token).split(".");
  if (parts.length !== 3) return null;
  try {
    return {
      header: JSON.parse(Buffer.from(parts[0], "base64url").toString("utf8")),
      claims: JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8")),
      input: new TextEncoder().encode(parts[0] + "." + parts[1]),
      signature: fromB64url(parts[2]),
    };
  } catch {
    return null;
  }
}

// The algorithms a service-account key may sign with, by the key's kind.
// JOSE does not ask for low-S ECDSA signatures, so neither does the fake.
const kEcdsa = { prehash: true, lowS: false };
const kVerifiers = {
  ES256: (key, sig, data) => p256.verify(sig, data, key, kEcdsa),
  ES384: (key, sig, data) => p384.verify(sig, data, key, kEcdsa),
  ES512: (key, sig, data) => p521.verify(sig, data, key, kEcdsa),
  EdDSA: (key, sig, data) => ed25519.verify(sig, data, key),
};

// A public key from SPKI PEM: its JWS algorithm and its raw bytes (the
// uncompressed point, or the Ed25519 key).
async function readPublicKey(pem) {
  const der = Buffer.from(
    String(pem).replace(/-----(BEGIN|END) PUBLIC KEY-----/g, "").replace(/\s+/g, ""),
    "base64",
  );
  const tries = [
    ["ES256", { name: "ECDSA", namedCurve: "P-256" }],
    ["ES384", { name: "ECDSA", namedCurve: "P-384" }],
    ["ES512", { name: "ECDSA", namedCurve: "P-521" }],
    ["EdDSA", { name: "Ed25519" }],
  ];
  for (const [alg, params] of tries) {
    try {
      const key = await crypto.subtle.importKey("spki", der, params, true, ["verify"]);
      return { alg, raw: new Uint8Array(await crypto.subtle.exportKey("raw", key)) };
    } catch {
      // Not this kind.
    }
  }
  throw { status: 400, message: "the PEM is no P-256, P-384, P-521 or Ed25519 public key" };
}

export function register(fake) {
  const state = {
    keys: new Map(), // kid -> {qor, alg, raw}
    bindings: [], // {qor, issuer, subject, audience}
    seenJti: new Set(),
    github: { request_token: "", subject: "repo:octo/app:ref:refs/heads/main" },
  };
  // The fake's own CI issuer: a P-256 key that signs provider tokens.
  const issuerKey = p256.utils.randomSecretKey();
  const issuerPublic = p256.getPublicKey(issuerKey, false);
  const issuer = () => fake.plainUrl + "/ci";

  function reset() {
    state.keys.clear();
    state.bindings = [];
    state.seenJti.clear();
    state.github = { request_token: "", subject: "repo:octo/app:ref:refs/heads/main" };
  }
  fake.onReset(reset);

  // A provider token of the CI issuer.
  function mint({ sub, aud, lifetime = 300, extra = {} }) {
    const iat = now();
    const header = { alg: "ES256", typ: "JWT", kid: "ci-1" };
    const claims = { iss: issuer(), sub, aud, iat, exp: iat + lifetime, ...extra };
    const input = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
    const sig = p256.sign(new TextEncoder().encode(input), issuerKey, { prehash: true });
    return input + "." + b64url(sig);
  }

  // --- controls ---
  fake.control("POST", "/serviceaccounts/keys", async (b) => {
    if (!b.qor || !b.kid || !b.pem) throw { status: 400, message: "a key needs qor, kid and pem" };
    const key = await readPublicKey(b.pem);
    state.keys.set(b.kid, { qor: b.qor, ...key });
    return { kid: b.kid, alg: key.alg };
  });
  fake.control("POST", "/serviceaccounts/bindings", async (b) => {
    if (!b.qor) throw { status: 400, message: "a binding needs qor" };
    state.bindings.push({ qor: b.qor, issuer: b.issuer ?? issuer(), subject: b.subject ?? null,
                          audience: b.audience ?? null });
    return { issuer: b.issuer ?? issuer() };
  });
  fake.control("POST", "/ci/token", async (b) => {
    if (!b.sub) throw { status: 400, message: "a CI token needs sub" };
    return { token: mint({ sub: b.sub, aud: b.aud ?? fake.url + "/authn", lifetime: b.lifetime ?? 300,
                           extra: b.claims ?? {} }),
             issuer: issuer() };
  });
  fake.control("POST", "/ci/github", async (b) => {
    state.github = { ...state.github, ...b };
    return state.github;
  });

  // --- GitHub Actions' token service, on the plain port ---
  fake.route("GET", "/github/token", async (req) => {
    const auth = req.headers["authorization"] ?? "";
    if (req.call) {
      req.call.github = { authorization: auth, accept: req.headers["accept"] ?? "",
                          query: Object.fromEntries(req.query) };
    }
    if (!state.github.request_token || auth !== "bearer " + state.github.request_token) {
      return { status: 401, body: { message: "bad request token" } };
    }
    const aud = req.query.get("audience");
    if (!aud) return { status: 400, body: { message: "no audience" } };
    return { status: 200, body: { count: 1, value: mint({ sub: state.github.subject, aud }) } };
  }, { plain: true });

  // --- the grants ---

  // RFC 7523: an assertion signed by a registered key of its kid.
  async function jwtBearer(form, call) {
    const jws = splitJWS(form.get("assertion") ?? "");
    const refuse = (why) => {
      if (call) call.verdict = why;
      return oauthError(400, "invalid_grant", why);
    };
    if (!jws) return refuse("the assertion is no JWS");
    const { header, claims } = jws;
    if (header.typ !== "JWT") return refuse("the assertion's typ is not JWT");
    const key = state.keys.get(header.kid);
    if (!key) return refuse(`no key ${header.kid}`);
    if (header.alg !== key.alg) return refuse(`the key signs ${key.alg}, not ${header.alg}`);
    let ok = false;
    try {
      ok = kVerifiers[key.alg](key.raw, jws.signature, jws.input);
    } catch {
      ok = false;
    }
    if (!ok) return refuse("the assertion's signature does not verify");
    if (claims.iss !== key.qor || claims.sub !== key.qor) return refuse("iss and sub are not the account");
    const origin = new URL(fake.url).origin;
    if (claims.aud !== origin + "/authn/exchange") return refuse(`aud ${claims.aud}`);
    const t = now();
    if (typeof claims.exp !== "number" || claims.exp <= t) return refuse("the assertion expired");
    if (typeof claims.iat !== "number" || claims.exp - claims.iat > kMaxAssertionLife) {
      return refuse("the assertion lives too long");
    }
    if (typeof claims.jti !== "string" || claims.jti === "") return refuse("no jti");
    if (state.seenJti.has(claims.jti)) return refuse("the assertion was replayed");
    state.seenJti.add(claims.jti);
    if (call) {
      call.verdict = "ok";
      call.assertion = { header, claims };
    }
    return { subject: key.qor, kind: "service_account" };
  }

  // RFC 8693 with service_account: a provider token that a binding admits.
  async function providerExchange(form, call) {
    const refuse = (why) => {
      if (call) call.verdict = why;
      return oauthError(400, "invalid_grant", why);
    };
    const qor = form.get("service_account");
    if (form.get("subject_token_type") !== kJWTType) return refuse("subject_token_type is not a JWT");
    const jws = splitJWS(form.get("subject_token") ?? "");
    if (!jws) return refuse("the provider token is no JWS");
    const { claims } = jws;
    // The AWS STS module's issuer (GetWebIdentityToken) is trusted beside the CI issuer.
    const sts = fake.sts?.issuer;
    const fromSTS = sts !== undefined && claims.iss === sts.url;
    if (claims.iss !== issuer() && !fromSTS) return refuse(`no trusted issuer ${claims.iss}`);
    let ok = false;
    try {
      ok = fromSTS ? jws.header.alg === sts.alg && sts.verify(jws.signature, jws.input)
        : p256.verify(jws.signature, jws.input, issuerPublic, kEcdsa);
    } catch {
      ok = false;
    }
    if (!ok) return refuse("the provider token's signature does not verify");
    if (typeof claims.exp !== "number" || claims.exp <= now()) return refuse("the provider token expired");
    const admits = state.bindings.find(
      (b) => b.qor === qor && b.issuer === claims.iss &&
             (b.subject === null || b.subject === claims.sub) &&
             (b.audience === null || b.audience === claims.aud),
    );
    if (!admits) return refuse(`no binding of ${qor} admits ${claims.sub}`);
    if (call) {
      call.verdict = "ok";
      call.provider = claims;
    }
    return { subject: qor, kind: "service_account" };
  }

  // The verdict of either grant on a form, without issuing anything: what a
  // test checks an assertion or a provider token with.
  fake.control("POST", "/serviceaccounts/check", async (b) => {
    const form = new URLSearchParams(b.form ?? {});
    const call = {};
    const grant = form.get("grant_type") === kJWTBearer ? jwtBearer
      : form.get("grant_type") === kTokenExchange && form.has("service_account") ? providerExchange
      : null;
    if (!grant) return { verdict: `no service-account grant ${form.get("grant_type")}` };
    const result = await grant(form, call);
    return { verdict: call.verdict, subject: result.subject ?? null,
             assertion: call.assertion ?? null, provider: call.provider ?? null };
  });

  fake.serviceAccounts = { jwtBearer, providerExchange, mint, state };
  if (fake.auth?.grants) {
    // The grants judge a form; the exchange endpoint (the auth module's,
    // which has checked the proof) answers an identity token bound to the
    // proof's key for a service account they admit.
    const answer = async (verdict, proof) => {
      if (verdict.status) return verdict;
      const body = await fake.auth.issueIdentityToken(verdict.subject, proof.jkt, verdict.kind);
      return { status: 200, body };
    };
    fake.auth.grants[kJWTBearer] = async (req, proof) =>
      answer(await jwtBearer(req.form, req.call), proof);
    // The token exchange is the auth module's; it hands over the forms that
    // name a service account.
    fake.auth.serviceAccountExchange = async (req, proof) =>
      answer(await providerExchange(req.form, req.call), proof);
  }
}
