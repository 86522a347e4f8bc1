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
// Routes (one set per registered tenant): POST /<tenant>/oauth2/v2.0/token,
// GET /<tenant>/v2.0/.well-known/openid-configuration; the resource manager's
// GET /subscriptions and GET /tenants for the access tokens issued here.
// The az CLI's sign-in library asks login.microsoftonline.com where any other
// authority's settings are (its instance discovery); entra/proxy gives an
// HTTP proxy that plays that one endpoint and refuses every other host.
// Controls (JSON, under /_control/):
//   POST entra/app {path, tenant_id, client_id, lifetime: {fixed} | {min, max, default},
//                   gated?, template?, omit?}      (seconds; omit drops fields by name)
//   POST entra/answer {status, body, content_type?, count?}   the next token answers
//   POST entra/next-token {exp_in_s?, jti?, aud?}  the next released JWT
//                                                   (jti "short", "long", "non-hex")
//   GET  entra/tokens                              every JWT released, in order
//   POST entra/lenient {on}                        the token endpoint accepts other
//                                                   tools' forms (extra names, any order)
//   GET  entra/proxy                               {url} of the proxy (started once)
import { execFileSync } from "node:child_process";
import { webcrypto, randomBytes } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import tls from "node:tls";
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
    access: new Set(), // access tokens issued
    lenient: false,
  };
  fake.onReset(() => {
    state.apps.clear();
    state.records.clear();
    state.answers = [];
    state.next = null;
    state.tokens = [];
    state.access.clear();
    state.lenient = false;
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
        const t = encodeURIComponent(body.tenant_id);
        fake.route("POST", `/${t}/oauth2/v2.0/token`, (req) => token(req, body.tenant_id));
        fake.route("GET", `/${t}/v2.0/.well-known/openid-configuration`,
                   () => json(200, openidConfiguration(t)));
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
  fake.control("POST", "/entra/lenient", (body) => {
    state.lenient = !!body?.on;
    return {};
  });
  fake.control("GET", "/entra/proxy", async () => ({ url: await proxy() }));

  const json = (status, value) => ({
    status, headers: { "content-type": "application/json" }, body: JSON.stringify(value),
  });

  function openidConfiguration(t) {
    const base = `${fake.url}/${t}`;
    return {
      token_endpoint: `${base}/oauth2/v2.0/token`,
      authorization_endpoint: `${base}/oauth2/v2.0/authorize`,
      device_authorization_endpoint: `${base}/oauth2/v2.0/devicecode`,
      issuer: `${base}/v2.0`,
      jwks_uri: `${base}/discovery/v2.0/keys`,
      token_endpoint_auth_methods_supported: ["client_secret_post", "private_key_jwt"],
      response_types_supported: ["code", "id_token", "code id_token", "id_token token"],
      scopes_supported: ["openid", "profile", "email", "offline_access"],
      subject_types_supported: ["pairwise"],
      id_token_signing_alg_values_supported: ["RS256"],
      tenant_region_scope: "EU",
    };
  }

  // The tenant-less authorities that az's sign-out and account listing open.
  for (const t of ["organizations", "common"]) {
    fake.route("GET", `/${t}/v2.0/.well-known/openid-configuration`,
               () => json(200, openidConfiguration(t)));
  }

  // The resource manager's listings, for a bearer token issued here: no
  // subscription; every registered tenant.
  const bearer = (req) => {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    return m && state.access.has(m[1]) ? m[1] : null;
  };
  fake.route("GET", "/subscriptions", (req) => {
    if (!bearer(req)) return json(401, { error: { code: "InvalidAuthenticationToken" } });
    return json(200, { value: [] });
  });
  fake.route("GET", "/tenants", (req) => {
    if (!bearer(req)) return json(401, { error: { code: "InvalidAuthenticationToken" } });
    const tenants = [...state.tenants].map((t) => ({
      id: `/tenants/${t}`, tenantId: t, tenantCategory: "Home", displayName: "qo fake tenant",
    }));
    return json(200, { value: tenants });
  });

  // The proxy: a CONNECT to login.microsoftonline.com:443 is answered here
  // over TLS with a certificate of the fake's CA for that name; only its
  // instance discovery is served, which names the fake's own tenant
  // settings. Every other host is refused. Each CONNECT and each request
  // through it is logged (path "proxy:<host>").
  let proxyUrl = null;
  async function proxy() {
    if (proxyUrl) return proxyUrl;
    const kHost = "login.microsoftonline.com";
    const cert = hostCertificate(kHost);
    const inner = http.createServer((req, res) => {
      const url = new URL(req.url, `https://${kHost}`);
      const entry = fake.record({ method: req.method, path: `proxy:${kHost}${url.pathname}`,
                                  query: Object.fromEntries(url.searchParams) });
      // The library names the authority's host without its port; it also
      // asks about its own host for the aliases of its account cache.
      let tenant = "";
      try {
        const endpoint = new URL(url.searchParams.get("authorization_endpoint") ?? "");
        if (endpoint.hostname === "127.0.0.1" || endpoint.hostname === kHost) {
          tenant = endpoint.pathname.split("/")[1] ?? "";
        }
      } catch {}
      let answer;
      if (req.method === "GET" && url.pathname === "/common/discovery/instance" && tenant) {
        const host = new URL(fake.url).hostname;
        answer = json(200, {
          tenant_discovery_endpoint: `${fake.url}/${tenant}/v2.0/.well-known/openid-configuration`,
          "api-version": "1.1",
          metadata: [{ preferred_network: host, preferred_cache: host, aliases: [host] }],
        });
      } else {
        answer = json(400, { error: "invalid_instance",
                             error_description: "only the fake's own authority is known here" });
      }
      entry.status = answer.status;
      res.writeHead(answer.status, answer.headers);
      res.end(answer.body);
    });
    const outer = http.createServer((_req, res) => {
      res.writeHead(405);
      res.end("only CONNECT\n");
    });
    outer.on("connect", (req, socket, head) => {
      const entry = fake.record({ method: "CONNECT", path: `proxy:${req.url}` });
      if (req.url !== `${kHost}:443`) {
        entry.status = 403;
        socket.end("HTTP/1.1 403 Forbidden\r\n\r\n");
        return;
      }
      entry.status = 200;
      socket.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      if (head?.length) socket.unshift(head);
      const secure = new tls.TLSSocket(socket, { isServer: true, ...cert });
      secure.on("error", () => socket.destroy());
      inner.emit("connection", secure);
    });
    await new Promise((resolve) => outer.listen(0, "127.0.0.1", resolve));
    const servers = [outer, inner];
    const close = fake.close.bind(fake);
    fake.close = () => {
      for (const s of servers) s.close();
      close();
    };
    proxyUrl = `http://127.0.0.1:${outer.address().port}`;
    return proxyUrl;
  }

  // A server certificate for `host` signed by the fake's throwaway CA.
  function hostCertificate(host) {
    const p = (n) => path.join(fake.dir, n);
    const run = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", p(`${host}.key`), "-out", p(`${host}.csr`), "-subj", `/CN=${host}`);
    fs.writeFileSync(p(`${host}.ext`),
      `subjectAltName=DNS:${host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
    run("x509", "-req", "-in", p(`${host}.csr`), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p(`${host}.pem`), "-days", "2", "-extfile", p(`${host}.ext`));
    fs.chmodSync(p(`${host}.key`), 0o600);
    return { key: fs.readFileSync(p(`${host}.key`)), cert: fs.readFileSync(p(`${host}.pem`)) };
  }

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
    const exact = JSON.stringify(names) === JSON.stringify(kFormNames);
    const present = kFormNames.every((n) => names.filter((m) => m === n).length === 1);
    if (ct !== "application/x-www-form-urlencoded" || !(exact || (state.lenient && present))) {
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
    const access = "entra-" + hex(16);
    state.access.add(access);
    entry.access_token = access;
    return json(200, { token_type: "Bearer", expires_in: 3599, access_token: access });
  }
}
