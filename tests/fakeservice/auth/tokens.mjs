// The fake's token state: pushed requests, codes, device codes, sessions,
// refresh tokens, identity tokens and service tokens, each with the
// thumbprint of the key it is bound to and its expiry.
import fs from "node:fs";
import path from "node:path";
import { webcrypto } from "node:crypto";
import { fileURLToPath } from "node:url";

import { b64url } from "./dpop.mjs";

const subtle = webcrypto.subtle;
const here = path.dirname(fileURLToPath(import.meta.url));

// The service's token prefixes, read from the one header that qo uses too.
function readPrefixes() {
  const text = fs.readFileSync(path.join(here, "..", "..", "..", "src", "signin", "token_prefixes.h"), "utf8");
  const get = (name) => {
    const m = text.match(new RegExp(`${name}\\s*=\\s*"([^"]*)"`));
    if (!m) throw new Error(`token_prefixes.h has no ${name}`);
    return m[1];
  };
  return { session: get("kSession"), refresh: get("kRefresh"), service: get("kService") };
}
export const kPrefix = readPrefixes();

export const kDefaultLifetimes = { session: 3600, refresh: 30 * 86400, identity: 300, service: 3600 };

export function randomText(bytes = 24) {
  return b64url(webcrypto.getRandomValues(new Uint8Array(bytes)));
}

export const nowSeconds = () => Math.floor(Date.now() / 1000);

export class TokenState {
  constructor() {
    this.signingKey = null;
    this.reset();
  }

  reset() {
    this.lifetimes = { ...kDefaultLifetimes };
    this.rotation = true;
    this.pars = new Map(); // request_uri -> pushed request
    this.codes = new Map(); // code -> {par, used}
    this.devices = new Map(); // device_code -> device sign-in
    this.sessions = new Map(); // session token -> {sub, email, user_qor, jkt, exp}
    this.refreshTokens = new Map(); // refresh token -> {user, jkt, exp, state}
    this.identityTokens = new Map(); // identity token -> {sub, jkt, exp, kind}
    this.serviceTokens = new Map(); // service token -> {sub, jkt, exp}
    this.seenJti = new Set(); // of DPoP proofs
    this.seenAssertions = new Set(); // jti of JWT bearer assertions
  }

  async #key() {
    this.signingKey ??= await subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, ["sign"]);
    return this.signingKey;
  }

  // An ES256 JWT of the fake's own key (qo reads payloads without checking).
  async jwt(claims) {
    const key = await this.#key();
    const input = `${b64url(Buffer.from(JSON.stringify({ alg: "ES256", typ: "JWT" })))}.${b64url(Buffer.from(JSON.stringify(claims)))}`;
    const sig = await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, Buffer.from(input));
    return `${input}.${b64url(new Uint8Array(sig))}`;
  }

  // A session and its refresh token for the user, bound to the key.
  async issueSession(user, jkt) {
    const now = nowSeconds();
    const exp = now + this.lifetimes.session;
    const session = kPrefix.session + await this.jwt({
      sub: user.sub, email: user.email, user_qor: user.user_qor, exp, iat: now, cnf: { jkt }, jti: randomText(12),
    });
    const refreshExp = now + this.lifetimes.refresh;
    const refresh = kPrefix.refresh + await this.jwt({ sub: user.sub, exp: refreshExp, jti: randomText(12) });
    this.sessions.set(session, { ...user, jkt, exp });
    this.refreshTokens.set(refresh, { user, jkt, exp: refreshExp, state: "live" });
    return { access_token: session, refresh_token: refresh, expires_in: this.lifetimes.session, token_type: "DPoP" };
  }

  // An identity token for the subject, bound to the key.
  async issueIdentityToken(subject, jkt, kind = "person") {
    const now = nowSeconds();
    const exp = now + this.lifetimes.identity;
    const token = await this.jwt({ sub: subject, exp, iat: now, cnf: { jkt }, jti: randomText(12) });
    this.identityTokens.set(token, { sub: subject, jkt, exp, kind });
    return { access_token: token, expires_in: this.lifetimes.identity, issued_token_type: "urn:ietf:params:oauth:token-type:jwt", token_type: "N_A" };
  }

  issueServiceToken(subject, jkt) {
    const exp = nowSeconds() + this.lifetimes.service;
    const token = kPrefix.service + randomText(24);
    this.serviceTokens.set(token, { sub: subject, jkt, exp });
    return { access_token: token, expires_in: this.lifetimes.service, token_type: "DPoP" };
  }

  // Live means known, not ended and not expired.
  live(map, token) {
    const t = map.get(token);
    if (!t || t.state === "revoked" || t.state === "rotated" || t.exp <= nowSeconds()) return null;
    return t;
  }

  // Ends a token of any kind at once.
  expire(token) {
    for (const map of [this.sessions, this.refreshTokens, this.identityTokens, this.serviceTokens]) {
      const t = map.get(token);
      if (t) {
        t.exp = nowSeconds() - 1;
        return true;
      }
    }
    return false;
  }
}
