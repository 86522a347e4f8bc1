// AWS STS on the HTTPS port (POST /sts, the query protocol, XML answers):
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity, unsigned, issue
// temporary keys; GetCallerIdentity and GetWebIdentityToken are
// SigV4-checked against the issued keys, the keys of the instance metadata
// and of the container endpoint, and registered keys. GetWebIdentityToken
// answers an ES384 JWT of the fake's STS issuer (fake.sts.issuer), which
// the service-account bindings admit. The SigV4 check is written here from
// the published algorithm (node:crypto), apart from qo's own signer.
//
// On the plain port: the instance metadata service (IMDSv2: a token PUT
// first, the token on every GET) and a container credentials endpoint.
//
// Controls (JSON, under /_control/):
//   POST sts/script {answers: [{code, message, status=400} | {status, body} |
//                              {reset: true} | {delay_ms}]}   the next answers
//   POST sts/lifetime {seconds}   the lifetime of the keys issued next
//   POST sts/keys {access_key_id?, secret_access_key?, session_token?, arn?}
//   GET  sts/state   {calls: [{action, form, sigv4, user_agent}], issued, issuer}
//   POST imds {role?, region?, down?}; GET imds {role, region, down, calls}
//   POST container {authorization?}; GET container {authorization, calls}
import { createHash, createHmac, randomBytes } from "node:crypto";

import { p384 } from "@noble/curves/nist.js";

const kNS = "https://sts.amazonaws.com/doc/2011-06-15/";
const kSourceIdentity = "https://aws.amazon.com/source_identity";
const kRoles = "https://aws.amazon.com/roles";

const xmlEscape = (text) => String(text).replace(/[&<>"']/g, (c) => ({
  "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;",
}[c]));

function errorXML(code, message, type = "Sender") {
  return `<ErrorResponse xmlns="${kNS}"><Error><Type>${type}</Type><Code>${xmlEscape(code)}</Code>` +
    `<Message>${xmlEscape(message)}</Message></Error><RequestId>${randomBytes(8).toString("hex")}</RequestId></ErrorResponse>`;
}
const refuse = (code, message, status = 400) => ({
  status, headers: { "content-type": "text/xml" }, body: errorXML(code, message),
});

function alnum(n) {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  return [...randomBytes(n)].map((b) => abc[b % abc.length]).join("");
}

function jwtClaims(token) {
  const parts = String(token).split(".");
  if (parts.length !== 3) return null;
  try {
    return JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
  } catch {
    return null;
  }
}

// RFC 3986 percent-encoding of the query protocol and of SigV4's canonical
// query.
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase());
const sha256hex = (data) => createHash("sha256").update(data).digest("hex");
const hmac = (key, data) => createHmac("sha256", key).update(data).digest();

// A request header; over HTTP/2 "host" is the :authority pseudo-header.
function headerOf(req, name) {
  const v = req.headers[name];
  if (v !== undefined || name !== "host") return v ?? "";
  const raw = req.rawHeaders ?? [];
  for (let i = 0; i + 1 < raw.length; i += 2) if (raw[i] === ":authority") return raw[i + 1];
  return "";
}

// Checks the Authorization of a signed POST against the keys (a lookup by
// access key ID); "ok" or why not.
function checkSigV4(req, keys) {
  const auth = req.headers.authorization ?? "";
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return "no SigV4 Authorization";
  const [, akid, date, region, service, signedHeaders, signature] = m;
  const key = keys(akid);
  if (!key) return `unknown key ${akid}`;
  const amzDate = req.headers["x-amz-date"] ?? "";
  if (!amzDate.startsWith(date)) return "X-Amz-Date does not match the scope";
  if ((req.headers["x-amz-security-token"] ?? "") !== (key.token ?? "")) return "wrong session token";
  const names = signedHeaders.split(";");
  const lines = names.map((n) => `${n}:${String(headerOf(req, n)).trim().replace(/\s+/g, " ")}\n`).join("");
  const query = [...req.query.entries()].map(([k, v]) => [enc(k), enc(v)]).sort()
    .map(([k, v]) => `${k}=${v}`).join("&");
  const canonical = [req.method, req.path || "/", query, lines, signedHeaders, sha256hex(req.body)].join("\n");
  const scope = `${date}/${region}/${service}/aws4_request`;
  const toSign = ["AWS4-HMAC-SHA256", amzDate, scope, sha256hex(canonical)].join("\n");
  let k = hmac("AWS4" + key.secret, date);
  k = hmac(k, region);
  k = hmac(k, service);
  k = hmac(k, "aws4_request");
  const want = createHmac("sha256", k).update(toSign).digest("hex");
  if (want !== signature) return "SignatureDoesNotMatch";
  return { ok: "ok", key, region };
}

const kAccount = "123456789012";
const kInstance = "i-0fa4e0123456789ab";
const kImdsDefaults = { role: "qo-instance", region: "us-east-2", down: false };
const kContainerDefaults = { authorization: "container-secret" };
const isoSeconds = (ms) => new Date(Math.floor(ms / 1000) * 1000).toISOString().replace(/\.\d+Z$/, "Z");
const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

export function register(fake) {
  const state = {
    script: [], lifetime: null, calls: [], issued: new Map(), registered: new Map(),
    imds: { ...kImdsDefaults, tokens: new Map(), keys: new Map(), calls: [] },
    container: { ...kContainerDefaults, key: null, calls: [] },
  };
  fake.onReset(() => {
    state.script = [];
    state.lifetime = null;
    state.calls = [];
    state.issued.clear();
    state.registered.clear();
    state.imds = { ...kImdsDefaults, tokens: new Map(), keys: new Map(), calls: [] };
    state.container = { ...kContainerDefaults, key: null, calls: [] };
  });
  fake.sts = state;

  // The issuer of GetWebIdentityToken's tokens: a P-384 key of the fake.
  const issuerKey = p384.utils.randomSecretKey();
  const issuerPublic = p384.getPublicKey(issuerKey, false);
  state.issuer = {
    get url() {
      return fake.url + "/sts/tokens";
    },
    alg: "ES384",
    // The JWS signature (r || s) over the signing input.
    verify: (signature, input) => p384.verify(signature, input, issuerPublic, { prehash: true, lowS: false }),
  };
  function mintToken(sub, aud, lifetime) {
    const iat = Math.floor(Date.now() / 1000);
    const header = { alg: "ES384", typ: "JWT", kid: "sts-1" };
    const claims = { iss: state.issuer.url, sub, aud, iat, exp: iat + lifetime };
    const input = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
    const sig = p384.sign(new TextEncoder().encode(input), issuerKey, { prehash: true });
    return { token: input + "." + b64url(sig), claims };
  }

  // Every key a signed call may use.
  const knownKey = (akid) =>
    state.issued.get(akid) ?? state.registered.get(akid) ?? state.imds.keys.get(akid) ??
    (state.container.key?.akid === akid ? state.container.key : undefined);

  // Keys of a role that the metadata or container endpoint hands out.
  function roleKey(arn) {
    return {
      akid: "ASIA" + alnum(16), secret: randomBytes(30).toString("base64"),
      token: "IQo" + randomBytes(48).toString("base64"), arn,
      expires: isoSeconds(Date.now() + 6 * 3600 * 1000),
    };
  }
  const keyJSON = (key, extra = {}) => ({
    ...extra, AccessKeyId: key.akid, SecretAccessKey: key.secret, Token: key.token, Expiration: key.expires,
  });

  function issue(roleArn, sessionName, duration) {
    const akid = "ASIA" + alnum(16);
    const seconds = state.lifetime ?? duration;
    const expires = new Date(Math.floor(Date.now() / 1000) * 1000 + seconds * 1000);
    const key = {
      akid, secret: randomBytes(30).toString("base64"), token: "IQo" + randomBytes(48).toString("base64"),
      arn: `${roleArn.replace(":iam::", ":sts::").replace(":role/", ":assumed-role/")}/${sessionName}`,
      expires: expires.toISOString().replace(/\.\d+Z$/, "Z"),
    };
    state.issued.set(akid, key);
    return key;
  }
  const credentialsXML = (action, key, extra = "") =>
    `<${action}Response xmlns="${kNS}"><${action}Result><Credentials>` +
    `<AccessKeyId>${key.akid}</AccessKeyId><SecretAccessKey>${xmlEscape(key.secret)}</SecretAccessKey>` +
    `<SessionToken>${xmlEscape(key.token)}</SessionToken><Expiration>${key.expires}</Expiration>` +
    `</Credentials>${extra}<AssumedRoleUser><Arn>${xmlEscape(key.arn)}</Arn></AssumedRoleUser></${action}Result>` +
    `<ResponseMetadata><RequestId>${randomBytes(8).toString("hex")}</RequestId></ResponseMetadata></${action}Response>`;

  function duration(form) {
    const d = Number(form.get("DurationSeconds") ?? "3600");
    return Number.isInteger(d) && d >= 900 && d <= 43200 ? d : null;
  }

  const actions = {
    AssumeRoleWithSAML(form) {
      const roleArn = form.get("RoleArn") ?? "";
      const principal = form.get("PrincipalArn") ?? "";
      const d = duration(form);
      if (d === null) return refuse("ValidationError", "DurationSeconds is outside 900 to 43200");
      let xml;
      try {
        xml = Buffer.from(form.get("SAMLAssertion") ?? "", "base64").toString("utf8");
      } catch {
        return refuse("InvalidIdentityToken", "the SAML assertion is not base64");
      }
      if (!roleArn.includes(":role/") || !principal.includes(":saml-provider/")) {
        return refuse("ValidationError", "RoleArn and PrincipalArn must name a role and a SAML provider");
      }
      const until = [...xml.matchAll(/NotOnOrAfter="([^"]+)"/g)].map((m) => Date.parse(m[1]));
      if (until.some((t) => !(t > Date.now()))) {
        return refuse("ExpiredTokenException", "Token must be redeemed within 5 minutes of issuance");
      }
      const name = /RoleSessionName"[^>]*>\s*<[^>]*AttributeValue[^>]*>([^<]*)</.exec(xml)?.[1] ?? "qo";
      return { status: 200, headers: { "content-type": "text/xml" },
        body: credentialsXML("AssumeRoleWithSAML", issue(roleArn, name, d)) };
    },
    AssumeRoleWithWebIdentity(form) {
      const roleArn = form.get("RoleArn") ?? "";
      const session = form.get("RoleSessionName") ?? "";
      const claims = jwtClaims(form.get("WebIdentityToken") ?? "");
      const d = duration(form);
      if (d === null) return refuse("ValidationError", "DurationSeconds is outside 900 to 43200");
      if (!claims) return refuse("InvalidIdentityToken", "the web identity token is not a JWT");
      if (claims.exp !== undefined && claims.exp * 1000 <= Date.now()) {
        return refuse("ExpiredTokenException", "the token has expired");
      }
      const source = claims[kSourceIdentity];
      if (source !== undefined && source !== session) {
        return refuse("AccessDenied", "RoleSessionName must equal the token's source identity", 403);
      }
      const roles = [].concat(claims[kRoles] ?? []);
      if (roles.length && !roles.includes(roleArn)) {
        return refuse("AccessDenied", "the token does not name the role", 403);
      }
      return { status: 200, headers: { "content-type": "text/xml" },
        body: credentialsXML("AssumeRoleWithWebIdentity", issue(roleArn, session, d)) };
    },
  };

  // An ES384 token for the signed caller: sub = its ARN.
  function webIdentityToken(form, call) {
    const audiences = [];
    for (let i = 1; form.has(`Audience.member.${i}`); i++) audiences.push(form.get(`Audience.member.${i}`));
    if (audiences.length === 0 || audiences.length > 10) {
      return refuse("ValidationError", "Audience must hold 1 to 10 members");
    }
    const alg = form.get("SigningAlgorithm") ?? "";
    if (alg !== "ES384" && alg !== "RS256") return refuse("ValidationError", "SigningAlgorithm must be ES384 or RS256");
    if (alg !== "ES384") return refuse("ValidationError", "the fake signs ES384 only");
    const d = Number(form.get("DurationSeconds") ?? "300");
    if (!Number.isInteger(d) || d < 60 || d > 3600) {
      return refuse("ValidationError", "DurationSeconds is outside 60 to 3600");
    }
    const key = knownKey(call.access_key_id);
    const minted = mintToken(key.arn, audiences.length === 1 ? audiences[0] : audiences, d);
    call.token_claims = minted.claims;
    return { status: 200, headers: { "content-type": "text/xml" },
      body: `<GetWebIdentityTokenResponse xmlns="${kNS}"><GetWebIdentityTokenResult>` +
        `<WebIdentityToken>${minted.token}</WebIdentityToken><Expiration>${isoSeconds(minted.claims.exp * 1000)}</Expiration>` +
        `</GetWebIdentityTokenResult><ResponseMetadata><RequestId>${randomBytes(8).toString("hex")}</RequestId>` +
        `</ResponseMetadata></GetWebIdentityTokenResponse>` };
  }

  fake.route("POST", "/sts", async (req) => {
    const form = req.form ?? new URLSearchParams();
    const action = form.get("Action") ?? "";
    const call = { action, form: Object.fromEntries(form), user_agent: req.headers["user-agent"] ?? "" };
    state.calls.push(call);
    const scripted = state.script.shift();
    if (scripted?.delay_ms) await new Promise((r) => setTimeout(r, scripted.delay_ms));
    if (scripted?.reset) return { reset: true };
    if (scripted?.code) return refuse(scripted.code, scripted.message ?? "", scripted.status ?? 400);
    if (scripted?.status) return { status: scripted.status, body: scripted.body ?? "" };
    if (form.get("Version") !== "2011-06-15") return refuse("InvalidAction", "Version must be 2011-06-15");
    if (action === "GetCallerIdentity" || action === "GetWebIdentityToken") {
      const checked = checkSigV4(req, knownKey);
      call.sigv4 = typeof checked === "string" ? checked : "ok";
      if (typeof checked === "string") return refuse("SignatureDoesNotMatch", checked, 403);
      call.region = checked.region;
      call.access_key_id = checked.key.akid;
    }
    if (action === "GetWebIdentityToken") return webIdentityToken(form, call);
    if (action === "GetCallerIdentity") {
      const checked = { key: knownKey(call.access_key_id) };
      const account = /::(\d{12}):/.exec(checked.key.arn)?.[1] ?? "";
      return { status: 200, headers: { "content-type": "text/xml" },
        body: `<GetCallerIdentityResponse xmlns="${kNS}"><GetCallerIdentityResult><Arn>${xmlEscape(checked.key.arn)}</Arn>` +
          `<UserId>AROA:${xmlEscape(checked.key.arn.split("/").pop())}</UserId><Account>${account}</Account>` +
          `</GetCallerIdentityResult></GetCallerIdentityResponse>` };
    }
    const handler = actions[action];
    if (!handler) return refuse("InvalidAction", `no action ${action}`);
    return handler(form);
  });

  fake.control("POST", "/sts/script", async (b) => {
    state.script.push(...(b.answers ?? []));
    return {};
  });
  fake.control("POST", "/sts/lifetime", async (b) => {
    state.lifetime = b.seconds ?? null;
    return {};
  });
  fake.control("POST", "/sts/keys", async (b) => {
    const key = {
      akid: b.access_key_id ?? "AKIA" + alnum(16),
      secret: b.secret_access_key ?? randomBytes(30).toString("base64"),
      token: b.session_token ?? "",
      arn: b.arn ?? `arn:aws:iam::${kAccount}:user/qo-test`,
    };
    if (!/^[A-Z0-9]{16,128}$/.test(key.akid)) throw { status: 400, message: "access_key_id must be 16 to 128 of A-Z, 0-9" };
    state.registered.set(key.akid, key);
    return { access_key_id: key.akid, secret_access_key: key.secret, session_token: key.token, arn: key.arn };
  });
  fake.control("GET", "/sts/state", async () => ({
    calls: state.calls,
    issued: [...state.issued.values()].map((k) => ({ access_key_id: k.akid, arn: k.arn, expires: k.expires })),
    issuer: state.issuer.url,
  }));

  // --- the instance metadata service (IMDSv2), on the plain port ---
  const imdsRoleArn = (role) => `arn:aws:sts::${kAccount}:assumed-role/${role}/${kInstance}`;
  const text = (status, body) => ({ status, headers: { "content-type": "text/plain" }, body });
  fake.route("PUT", "/latest/api/token", async (req) => {
    const imds = state.imds;
    const ttlHeader = req.headers["x-aws-ec2-metadata-token-ttl-seconds"];
    const entry = { method: "PUT", path: req.path, ttl: ttlHeader ?? null, user_agent: req.headers["user-agent"] ?? "" };
    imds.calls.push(entry);
    if (imds.down) return { reset: true };
    const ttl = Number(ttlHeader);
    if (ttlHeader === undefined || !Number.isInteger(ttl) || ttl < 1 || ttl > 21600) {
      entry.status = 400;
      return text(400, "");
    }
    const token = "AQAE" + randomBytes(30).toString("base64url");
    imds.tokens.set(token, Date.now() + ttl * 1000);
    entry.status = 200;
    return { status: 200, headers: { "content-type": "text/plain", "x-aws-ec2-metadata-token-ttl-seconds": String(ttl) },
             body: token };
  }, { plain: true });
  fake.route("GET", "/latest/meta-data/*", async (req) => {
    const imds = state.imds;
    const token = req.headers["x-aws-ec2-metadata-token"];
    const entry = { method: "GET", path: req.path, user_agent: req.headers["user-agent"] ?? "" };
    imds.calls.push(entry);
    if (imds.down) return { reset: true };
    const until = token === undefined ? undefined : imds.tokens.get(token);
    entry.token = token === undefined ? "missing" : until === undefined ? "unknown" : until <= Date.now() ? "expired" : "ok";
    const answer = (() => {
      if (entry.token !== "ok") return text(401, "");
      const sub = req.path.slice("/latest/meta-data/".length);
      if (sub === "placement/region") return imds.region ? text(200, imds.region) : text(404, "");
      if (sub === "iam/security-credentials/" || sub === "iam/security-credentials") {
        return imds.role ? text(200, imds.role) : text(404, "");
      }
      if (sub.startsWith("iam/security-credentials/") && imds.role && sub.slice(25) === imds.role) {
        let key = [...imds.keys.values()].find((k) => k.role === imds.role && Date.parse(k.expires) > Date.now());
        if (!key) {
          key = { ...roleKey(imdsRoleArn(imds.role)), role: imds.role };
          imds.keys.set(key.akid, key);
        }
        return { status: 200, headers: { "content-type": "text/plain" },
                 body: JSON.stringify(keyJSON(key, { Code: "Success", LastUpdated: isoSeconds(Date.now()), Type: "AWS-HMAC" })) };
      }
      return text(404, "");
    })();
    entry.status = answer.status;
    return answer;
  }, { plain: true });
  fake.control("POST", "/imds", async (b) => {
    for (const k of ["role", "region", "down"]) if (b[k] !== undefined) state.imds[k] = b[k];
    return { role: state.imds.role, region: state.imds.region, down: state.imds.down, role_arn: imdsRoleArn(state.imds.role) };
  });
  fake.control("GET", "/imds", async () => ({
    role: state.imds.role, region: state.imds.region, down: state.imds.down,
    role_arn: imdsRoleArn(state.imds.role), calls: state.imds.calls,
  }));

  // --- the container credentials endpoint, on the plain port ---
  const containerArn = `arn:aws:sts::${kAccount}:assumed-role/qo-task/container`;
  fake.route("GET", "/container/credentials", async (req) => {
    const c = state.container;
    const auth = req.headers.authorization;
    const entry = { authorization: auth === undefined ? "missing" : auth === c.authorization ? "ok" : "wrong" };
    c.calls.push(entry);
    if (c.authorization && entry.authorization !== "ok") {
      return { status: 401, body: { code: "AccessDenied", message: "the Authorization header is not the task's token" } };
    }
    if (!c.key || Date.parse(c.key.expires) <= Date.now()) c.key = roleKey(containerArn);
    return { status: 200, body: keyJSON(c.key, { RoleArn: `arn:aws:iam::${kAccount}:role/qo-task` }) };
  }, { plain: true });
  fake.control("POST", "/container", async (b) => {
    if (b.authorization !== undefined) state.container.authorization = b.authorization;
    return { authorization: state.container.authorization, role_arn: containerArn };
  });
  fake.control("GET", "/container", async () => ({
    authorization: state.container.authorization, role_arn: containerArn, calls: state.container.calls,
  }));
}
