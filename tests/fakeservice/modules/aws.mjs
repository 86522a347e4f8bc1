// AWS STS on the HTTPS port (POST /sts, the query protocol, XML answers):
// AssumeRoleWithSAML and AssumeRoleWithWebIdentity, unsigned, issue
// temporary keys; GetCallerIdentity, SigV4-checked against the issued keys,
// answers the assumed role. The SigV4 check is written here from the
// published algorithm (node:crypto), apart from qo's own signer.
//
// Controls (JSON, under /_control/):
//   POST sts/script {answers: [{code, message, status=400} | {status, body} |
//                              {reset: true} | {delay_ms}]}   the next answers
//   POST sts/lifetime {seconds}   the lifetime of the keys issued next
//   GET  sts/state   {calls: [{action, form, sigv4, user_agent}], issued}
import { createHash, createHmac, randomBytes } from "node:crypto";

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

// Checks the Authorization of a signed POST; "ok" or why not.
function checkSigV4(req, keys) {
  const auth = req.headers.authorization ?? "";
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return "no SigV4 Authorization";
  const [, akid, date, region, service, signedHeaders, signature] = m;
  const key = keys.get(akid);
  if (!key) return `unknown key ${akid}`;
  const amzDate = req.headers["x-amz-date"] ?? "";
  if (!amzDate.startsWith(date)) return "X-Amz-Date does not match the scope";
  if ((req.headers["x-amz-security-token"] ?? "") !== (key.token ?? "")) return "wrong session token";
  const names = signedHeaders.split(";");
  const lines = names.map((n) => `${n}:${String(req.headers[n] ?? "").trim().replace(/\s+/g, " ")}\n`).join("");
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

export function register(fake) {
  const state = { script: [], lifetime: null, calls: [], issued: new Map() };
  fake.onReset(() => {
    state.script = [];
    state.lifetime = null;
    state.calls = [];
    state.issued.clear();
  });
  fake.sts = state;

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
    if (action === "GetCallerIdentity") {
      const checked = checkSigV4(req, state.issued);
      call.sigv4 = typeof checked === "string" ? checked : "ok";
      if (typeof checked === "string") return refuse("SignatureDoesNotMatch", checked, 403);
      call.region = checked.region;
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
  fake.control("GET", "/sts/state", async () => ({
    calls: state.calls,
    issued: [...state.issued.values()].map((k) => ({ access_key_id: k.akid, arn: k.arn, expires: k.expires })),
  }));
}
