// Microsoft Entra ID apps: a connected-app record of the template
// "oidc/azure" (or "oidc/generic") with the Entra app it signs in to, the
// RS256 JWT that SignInConnectedApp releases for such a record, and the
// Entra ID token endpoint that trades that JWT (the client-credentials grant
// with the JWT as client assertion) for an access token.
//
// The module loads after connectedapp.mjs (name order) and wraps its
// SignInConnectedApp maker: records made here get the Entra JWT, every other
// record what connectedapp.mjs makes.
//
// Routes: POST /<tenant>/oauth2/v2.0/token (one per registered tenant).
// Controls (JSON, under /_control/):
//   POST entra/app {path, tenant_id, client_id, lifetime: {fixed} | {min, max, default},
//                   gated?, template?, omit?}      (seconds; omit drops fields by name)
//   POST entra/answer {status, body, content_type?, count?}   the next token answers
//   POST entra/next-token {exp_in_s?, jti?, aud?}  the next released JWT
//                                                   (jti "short", "long", "non-hex")
//   GET  entra/tokens                              every JWT released, in order
import { webcrypto, randomBytes } from "node:crypto";
import { fromJson, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { registerMaker } from "./vaultuse.mjs";

const kPackage = "quellora.enclaveservices.connectedapp.v1";
export const kAudience = "api://AzureADTokenExchange";
const kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
const kFormNames = ["client_assertion", "client_assertion_type", "client_id", "grant_type", "scope"];

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");
const hex = (n) => randomBytes(n).toString("hex");
const duration = (s) => `${Number(s)}s`;

// The first 32 characters of a jti in groups of 8-4-4-4-12.
export function grouped(jti) {
  const id = jti.slice(0, 32);
  return [id.slice(0, 8), id.slice(8, 12), id.slice(12, 16), id.slice(16, 20), id.slice(20, 32)].join("-");
}

function entraError(status, error, code, text) {
  return {
    status,
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      error,
      error_description: `AADSTS${code}: ${text}`,
      error_codes: [code],
    }),
  };
}

export function register(fake) {
  const state = {
    apps: new Map(),    // "<tenant>/<client>" -> {issuer, subject}
    records: new Map(), // node id -> {lifetime, fixed}
    tenants: new Set(), // tenants whose token route exists
    answers: [],
    next: null,
    tokens: [],
  };
  fake.onReset(() => {
    state.apps.clear();
    state.records.clear();
    state.answers = [];
    state.next = null;
    state.tokens = [];
  });

  let keyPair = null;
  const keys = async () => {
    keyPair ??= await webcrypto.subtle.generateKey(
      { name: "RSASSA-PKCS1-v1_5", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]),
        hash: "SHA-256" },
      true, ["sign", "verify"]);
    return keyPair;
  };

  const issuer = () => fake.url + "/wif";

  function paramsOf(body, subject) {
    const template = body.template ?? "oidc/azure";
    const azure = template === "oidc/azure";
    const lt = body.lifetime ?? { min: 60, max: 3600, default: 3600 };
    const durationField = lt.fixed !== undefined
      ? { fixed: { value: duration(lt.fixed) } }
      : { modifiable: { defaultValue: { value: duration(lt.default ?? lt.max) },
                        range: { min: duration(lt.min), max: duration(lt.max) } } };
    let fields = [
      { name: "subject", label: "Subject", stringField: { derivedText: { value: subject } } },
      { name: "lifetime", label: "Token lifetime", durationField },
      { name: "token_id", label: "Token ID", stringField: { derived: "DERIVED_PER_SIGN_IN_ID" } },
    ];
    if (azure) {
      fields.unshift(
        { name: "tenant_id", label: "Tenant ID", stringField: { fixed: { value: body.tenant_id } } },
        { name: "client_id", label: "Client ID", stringField: { fixed: { value: body.client_id } } });
    }
    const omit = new Set(body.omit ?? []);
    fields = fields.filter((f) => !omit.has(f.name));
    return {
      template,
      oidc: {
        binding: { authoritySerial: "1", authorityId: "authority-1", issuer: issuer(),
                   keyId: Buffer.from("key-1").toString("base64") },
        layout: {
          subject: { parts: [{ field: { name: "subject" } }] },
          audience: { parts: [{ text: azure ? kAudience : "https://app.example.test" }] },
          lifetime: { field: { name: "lifetime" } },
          tokenId: { name: "token_id" },
        },
      },
      fields,
    };
  }

  fake.control("POST", "/entra/app", (body) => {
    if (!body?.path) throw { status: 400, message: "entra/app needs a path" };
    const slash = body.path.indexOf("/");
    if (slash <= 0) throw { status: 400, message: "the path is <vault id>/<folder>/.../<name>" };
    const vaultId = body.path.slice(0, slash);
    const labels = body.path.slice(slash + 1).split("/");
    const subject = hex(32);
    const schema = fake.registry.getMessage(`${kPackage}.ConnectedAppParams`);
    const params = toBinary(schema, fromJson(schema, paramsOf(body, subject), { registry: fake.registry }));
    const record = fake.vaultRecords.put(vaultId, labels, "connected-app");
    record.node.paramsB64 = Buffer.from(params).toString("base64");
    delete record.node.issuanceB64;
    fake.vaultUse.setGated(record.vaultId, record.path, !!body.gated);
    const lt = body.lifetime ?? { min: 60, max: 3600, default: 3600 };
    state.records.set(record.node.id, {
      lifetime: lt.fixed ?? lt.default ?? lt.max, fixed: lt.fixed !== undefined, subject,
    });
    if (body.tenant_id && body.client_id) {
      state.apps.set(`${body.tenant_id}/${body.client_id}`, { issuer: issuer(), subject });
      if (!state.tenants.has(body.tenant_id)) {
        state.tenants.add(body.tenant_id);
        fake.route("POST", `/${encodeURIComponent(body.tenant_id)}/oauth2/v2.0/token`,
                   (req) => token(req, body.tenant_id));
      }
    }
    return { id: record.node.id, path: `${record.vaultId}/${record.path}`, subject };
  });
  fake.control("POST", "/entra/answer", (body) => {
    state.answers.push({ count: 1, ...body });
    return {};
  });
  fake.control("POST", "/entra/next-token", (body) => {
    state.next = body ?? {};
    return {};
  });
  fake.control("GET", "/entra/tokens", () => state.tokens);

  // The released JWT of an Entra record: the input's lifetime (seconds of a
  // canonical JSON Duration), or the fixed one.
  async function jwtFor(record, request) {
    const app = state.records.get(record.node.id);
    const input = request?.base?.input ?? {};
    let lifetime = app.lifetime;
    const asked = (input.values ?? []).find((v) => v.name === "lifetime")?.durationValue?.value;
    if (!app.fixed && typeof asked === "string") lifetime = Number(asked.slice(0, -1));
    const next = state.next ?? {};
    state.next = null;
    const now = Math.floor(Date.now() / 1000);
    let jti = hex(16);
    if (next.jti === "short") jti = jti.slice(0, 31);
    if (next.jti === "long") jti = jti + hex(4);
    if (next.jti === "non-hex") jti = "z" + jti.slice(1);
    const claims = {
      iss: issuer(), sub: app.subject, aud: next.aud ?? kAudience, iat: now, nbf: now,
      exp: now + (next.exp_in_s !== undefined ? Number(next.exp_in_s) : lifetime), jti,
    };
    const header = { alg: "RS256", typ: "JWT", kid: "entra-1" };
    const signing = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
    const { privateKey } = await keys();
    const signature = await webcrypto.subtle.sign("RSASSA-PKCS1-v1_5", privateKey,
                                                  new TextEncoder().encode(signing));
    const token = signing + "." + b64url(new Uint8Array(signature));
    state.tokens.push({ token, jti, exp: claims.exp, aud: claims.aud });
    return { token, expiresAt: new Date(claims.exp * 1000).toISOString() };
  }

  // Wraps the maker that connectedapp.mjs registered (loaded before this).
  const makers = fake.vaultUseMakers ?? new Map();
  const prior = makers.get("SignInConnectedApp");
  registerMaker(fake, "SignInConnectedApp", {
    ...(prior ?? {}),
    make: async (request, record, ...rest) => {
      if (!state.records.has(record?.node?.id)) {
        if (!prior?.make) throw new ConnectError("no sign-in for this record", Code.FailedPrecondition);
        return prior.make(request, record, ...rest);
      }
      const oidc = await jwtFor(record, request);
      const schema = fake.registry.getMessage(`${kPackage}.SignInAppResult`);
      return toBinary(schema, fromJson(schema, { oidc }, { registry: fake.registry }));
    },
  });

  async function verify(jwt) {
    const parts = String(jwt).split(".");
    if (parts.length !== 3) return { ok: false, why: "not a JWT" };
    const { publicKey } = await keys();
    const good = await webcrypto.subtle.verify("RSASSA-PKCS1-v1_5", publicKey,
      Buffer.from(parts[2], "base64url"), new TextEncoder().encode(parts[0] + "." + parts[1]));
    if (!good) return { ok: false, why: "bad signature" };
    try {
      return { ok: true, claims: JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8")) };
    } catch {
      return { ok: false, why: "bad payload" };
    }
  }

  async function token(req, tenant) {
    const entry = req.call;
    const raw = req.body.toString("utf8");
    const names = raw.split("&").filter((p) => p !== "").map((p) => decodeURIComponent(p.split("=")[0]));
    entry.form_names = names;
    const checks = [];
    entry.checks = checks;
    const ct = (req.headers["content-type"] ?? "").split(";")[0].trim();
    const form = new URLSearchParams(raw);
    const assertion = form.get("client_assertion") ?? "";
    const verified = await verify(assertion);
    const jti = verified.claims?.jti ?? "";
    const requestId = req.headers["client-request-id"];
    if (requestId === undefined) entry.client_request_id = "absent";
    else if (jti.length >= 32 && requestId === grouped(jti)) entry.client_request_id = "ok";
    else entry.client_request_id = `want ${jti.length >= 32 ? grouped(jti) : "none"}, got ${requestId}`;

    const scripted = state.answers.find((a) => a.count > 0);
    if (scripted) {
      scripted.count--;
      const body = typeof scripted.body === "string" ? scripted.body : JSON.stringify(scripted.body ?? "");
      return { status: scripted.status ?? 200, body,
               headers: { "content-type": scripted.content_type ?? "application/json" } };
    }
    if (ct !== "application/x-www-form-urlencoded" ||
        JSON.stringify(names) !== JSON.stringify(kFormNames)) {
      checks.push("violation: the form's names or type");
      return entraError(400, "invalid_request", 900144, "The request body must hold exactly the five names.");
    }
    checks.push("form");
    if (form.get("client_assertion_type") !== kAssertionType) {
      return entraError(400, "invalid_request", 90014, "The client_assertion_type is wrong.");
    }
    if (form.get("grant_type") !== "client_credentials") {
      return entraError(400, "unsupported_grant_type", 70003, "The grant type is not supported.");
    }
    const app = state.apps.get(`${tenant}/${form.get("client_id")}`);
    if (!app) {
      return entraError(400, "unauthorized_client", 700016,
                        `Application with identifier '${form.get("client_id")}' was not found.`);
    }
    if (!verified.ok) {
      checks.push(`assertion: ${verified.why}`);
      return entraError(400, "invalid_client", 70021, "No matching federated identity record found.");
    }
    const c = verified.claims;
    if (c.aud !== kAudience) {
      checks.push("assertion: audience");
      return entraError(400, "invalid_client", 700213, "No matching federated identity record found for the audience.");
    }
    if (!(c.exp > Date.now() / 1000)) {
      checks.push("assertion: expired");
      return entraError(400, "invalid_client", 700024, "Client assertion is not within its valid time range.");
    }
    if (c.iss !== app.issuer || c.sub !== app.subject) {
      checks.push("assertion: issuer or subject");
      return entraError(400, "invalid_client", 70021, "No matching federated identity record found.");
    }
    checks.push("assertion");
    return {
      status: 200,
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ token_type: "Bearer", expires_in: 3599, access_token: "entra-" + hex(16) }),
    };
  }
}
