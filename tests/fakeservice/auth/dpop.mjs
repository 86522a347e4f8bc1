// DPoP proofs (RFC 9449) as the service checks them, in JavaScript only
// (WebCrypto for the signature, SHA-256 for thumbprints and token hashes).
import { webcrypto } from "node:crypto";

const subtle = webcrypto.subtle;

// How far a proof's iat may lie from now: at the authentication endpoints,
// and on API calls.
export const kIatWindowSeconds = 300;
export const kApiIatWindowSeconds = 60;

export function b64url(bytes) {
  return Buffer.from(bytes).toString("base64url");
}

function decodeB64url(text) {
  if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text)) throw new Error("not base64url");
  return Buffer.from(text, "base64url");
}

export async function sha256(data) {
  return new Uint8Array(await subtle.digest("SHA-256", typeof data === "string" ? Buffer.from(data) : data));
}

// The RFC 7638 thumbprint of a P-256 public JWK.
export async function thumbprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return b64url(await sha256(canonical));
}

// The address a proof binds: scheme, host and path, without query or fragment.
export function htuOf(url) {
  const u = new URL(url);
  return `${u.protocol}//${u.host}${u.pathname}`;
}

// Checks the DPoP header values of one request. `expect` = {method, url,
// accessToken (or undefined), jkt (the bound key's thumbprint, or undefined),
// seen (a Set of jti values already used), now (seconds), window (seconds
// iat may lie from now; kIatWindowSeconds when absent)}. Answers {ok,
// reason, proof: {header, claims}, jkt}.
export async function verifyProof(values, expect) {
  const out = { ok: false, reason: "", proof: null, jkt: null };
  const fail = (reason) => ((out.reason = reason), out);
  if (!values || values.length === 0) return fail("no DPoP header");
  if (values.length !== 1) return fail("more than one DPoP header");
  const parts = values[0].split(".");
  if (parts.length !== 3) return fail("the proof is not three parts");
  let header, claims, signature;
  try {
    header = JSON.parse(decodeB64url(parts[0]).toString("utf8"));
    claims = JSON.parse(decodeB64url(parts[1]).toString("utf8"));
    signature = decodeB64url(parts[2]);
  } catch {
    return fail("the proof does not decode");
  }
  out.proof = { header, claims };
  if (header?.typ !== "dpop+jwt") return fail(`typ is ${JSON.stringify(header?.typ)}`);
  if (header.alg !== "ES256") return fail(`alg is ${JSON.stringify(header.alg)}`);
  const jwk = header.jwk;
  if (!jwk || jwk.kty !== "EC" || jwk.crv !== "P-256" || typeof jwk.x !== "string" || typeof jwk.y !== "string") {
    return fail("the jwk is not a P-256 public key");
  }
  if ("d" in jwk) return fail("the jwk holds a private key");
  if (signature.length !== 64) return fail("the signature is not 64 bytes");
  let key;
  try {
    key = await subtle.importKey("jwk", { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"]);
  } catch {
    return fail("the jwk is not a point of P-256");
  }
  const signed = Buffer.from(`${parts[0]}.${parts[1]}`);
  const good = await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key, signature, signed);
  if (!good) return fail("the signature does not verify");
  out.jkt = await thumbprint(jwk);
  if (claims?.htm !== expect.method) return fail(`htm is ${JSON.stringify(claims?.htm)}, not ${expect.method}`);
  const want = htuOf(expect.url);
  let htu;
  try {
    htu = htuOf(claims.htu);
  } catch {
    return fail(`htu ${JSON.stringify(claims.htu)} is no URL`);
  }
  if (htu !== want || /[?#]/.test(claims.htu)) return fail(`htu is ${JSON.stringify(claims.htu)}, not ${want}`);
  const now = expect.now ?? Math.floor(Date.now() / 1000);
  const window = expect.window ?? kIatWindowSeconds;
  if (typeof claims.iat !== "number" || Math.abs(claims.iat - now) > window) {
    return fail(`iat ${claims.iat} is not within ${window} s of ${now}`);
  }
  if (typeof claims.jti !== "string" || claims.jti === "") return fail("no jti");
  if (expect.seen?.has(claims.jti)) return fail(`jti ${claims.jti} was used before`);
  if (expect.accessToken !== undefined) {
    const ath = b64url(await sha256(expect.accessToken));
    if (claims.ath !== ath) return fail(`ath is ${JSON.stringify(claims.ath)}, not the token's hash`);
  } else if ("ath" in claims) {
    return fail("ath without an access token");
  }
  if (expect.jkt !== undefined && expect.jkt !== out.jkt) return fail("the proof's key is not the bound key");
  expect.seen?.add(claims.jti);
  out.ok = true;
  return out;
}

// PKCE S256 (RFC 7636 4.6): the challenge is base64url(SHA-256(verifier)).
export async function pkceMatches(verifier, challenge) {
  if (typeof verifier !== "string" || !/^[A-Za-z0-9._~-]{43,128}$/.test(verifier)) return false;
  return b64url(await sha256(verifier)) === challenge;
}

// A proof made in JavaScript, for the fake's own checks: {key (CryptoKeyPair),
// method, url, accessToken, claims (overrides)}.
export async function makeProof({ key, method, url, accessToken, claims = {}, header = {} }) {
  const jwk = await subtle.exportKey("jwk", key.publicKey);
  const h = { typ: "dpop+jwt", alg: "ES256", jwk: { kty: "EC", crv: "P-256", x: jwk.x, y: jwk.y }, ...header };
  const c = { htm: method, htu: url, iat: Math.floor(Date.now() / 1000), jti: b64url(webcrypto.getRandomValues(new Uint8Array(12))) };
  if (accessToken !== undefined) c.ath = b64url(await sha256(accessToken));
  Object.assign(c, claims);
  const input = `${b64url(Buffer.from(JSON.stringify(h)))}.${b64url(Buffer.from(JSON.stringify(c)))}`;
  const sig = await subtle.sign({ name: "ECDSA", hash: "SHA-256" }, key.privateKey, Buffer.from(input));
  return `${input}.${b64url(new Uint8Array(sig))}`;
}

export async function newKey() {
  return subtle.generateKey({ name: "ECDSA", namedCurve: "P-256" }, true, ["sign", "verify"]);
}
