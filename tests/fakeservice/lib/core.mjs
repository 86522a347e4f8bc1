// The fake's core: TLS set-up, the two listeners, dispatch, the call log,
// fault injection and scripted answers. The service's procedures and the
// other endpoints live in ../modules/*.mjs, one module per area.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import os from "node:os";
import path from "node:path";

import { createFileRegistry, fromBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import {
  Code,
  ConnectError,
  createConnectRouter,
  createContextKey,
  createContextValues,
} from "@connectrpc/connect";
import { universalRequestFromNodeRequest } from "@connectrpc/connect-node";

// The largest request body the fake reads; tests send far less.
const kMaxBody = 64 << 20;

// Connect's HTTP status for each code.
export const kHttpStatusOfCode = {
  canceled: 499, unknown: 500, invalid_argument: 400, deadline_exceeded: 504,
  not_found: 404, already_exists: 409, permission_denied: 403,
  resource_exhausted: 429, failed_precondition: 400, aborted: 409,
  out_of_range: 400, unimplemented: 501, internal: 500, unavailable: 503,
  data_loss: 500, unauthenticated: 401,
};

// "not_found" -> Code.NotFound.
export function codeOfName(name) {
  const camel = String(name).split("_").map((w) => w[0].toUpperCase() + w.slice(1)).join("");
  const code = Code[camel];
  if (code === undefined) throw { status: 400, message: `unknown code ${JSON.stringify(name)}` };
  return code;
}

// Code.NotFound -> "not_found".
export function nameOfCode(code) {
  return Code[code].replace(/([a-z])([A-Z])/g, "$1_$2").toLowerCase();
}

function headersOf(rawHeaders) {
  const out = {};
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) {
    const name = rawHeaders[i].toLowerCase();
    if (name.startsWith(":")) continue;
    (out[name] ??= []).push(rawHeaders[i + 1]);
  }
  return out;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > kMaxBody) {
        reject(new Error("request body too large"));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function matches(pattern, p) {
  return pattern.endsWith("*") ? p.startsWith(pattern.slice(0, -1)) : p === pattern;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes an answer: {status, headers (object or [[name, value]...]), body,
// cut_after (bytes of the body sent before the connection is dropped)}.
async function writeAnswer(res, answer) {
  const headers = {};
  const add = (n, v) => {
    const k = n.toLowerCase();
    if (headers[k] === undefined) headers[k] = v;
    else headers[k] = [].concat(headers[k], v);
  };
  if (Array.isArray(answer.headers)) for (const [n, v] of answer.headers) add(n, v);
  else for (const [n, v] of Object.entries(answer.headers ?? {})) add(n, v);
  let body = answer.body;
  if (body === undefined || body === null) body = Buffer.alloc(0);
  else if (typeof body === "string") body = Buffer.from(body);
  else if (!(body instanceof Uint8Array) && typeof body[Symbol.asyncIterator] !== "function") {
    body = Buffer.from(JSON.stringify(body));
    if (!("content-type" in headers)) headers["content-type"] = "application/json";
  }
  const cut = answer.cut_after;
  if (body instanceof Uint8Array && cut === undefined && !("content-length" in headers) &&
      !("transfer-encoding" in headers)) {
    headers["content-length"] = String(body.length);
  }
  res.writeHead(answer.status ?? 200, headers);
  let sent = 0;
  const chunks = body instanceof Uint8Array ? [body] : body;
  for await (const chunk of chunks) {
    if (cut !== undefined && sent + chunk.length >= cut) {
      if (cut > sent) res.write(Buffer.from(chunk).subarray(0, cut - sent));
      await new Promise((r) => res.write("", r));
      (res.stream ?? res.socket)?.destroy();
      return;
    }
    sent += chunk.length;
    res.write(chunk);
  }
  res.end();
}

export class Fake {
  constructor({ descriptors, dir, args }) {
    this.args = args;
    this.dir = dir;
    this.registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(descriptors)));
    this.connectAuth = null;
    this.seedFile = path.join(path.dirname(new URL(import.meta.url).pathname), "..", "seed.json");
    this.seed = this.#loadSeed();
    this.calls = [];
    this.seq = 0;
    this.faults = [];
    this.answers = [];
    this.routes = [];
    this.controls = [];
    this.resets = [];
    this.services = new Map(); // type name -> {desc, impl: {method: fn}}
    this.callKey = createContextKey(null);
    this.#coreControls();
  }

  #loadSeed() {
    return fs.existsSync(this.seedFile) ? JSON.parse(fs.readFileSync(this.seedFile, "utf8")) : {};
  }

  // --- what modules use ---

  service(typeName, impl) {
    const desc = this.registry.getService(typeName);
    if (!desc) throw new Error(`the schema has no service ${typeName}`);
    const entry = this.services.get(typeName) ?? { desc, impl: {} };
    for (const [name, fn] of Object.entries(impl)) {
      if (!desc.methods.some((m) => m.name === name)) throw new Error(`${typeName} has no method ${name}`);
      if (entry.impl[name]) throw new Error(`${typeName}/${name} is implemented twice`);
      entry.impl[name] = fn;
    }
    this.services.set(typeName, entry);
  }

  route(method, p, handler, { plain = false } = {}) {
    this.routes.push({ method, path: p, handler, plain });
  }

  control(method, p, handler) {
    const names = [];
    const re = new RegExp("^" + p.replace(/:([a-z_]+)/g, (_, n) => (names.push(n), "([^/]+)")) + "$");
    this.controls.push({ method, re, names, handler });
  }

  onReset(fn) {
    this.resets.push(fn);
  }

  record(entry) {
    const e = { seq: ++this.seq, time: new Date().toISOString(), ...entry };
    this.calls.push(e);
    return e;
  }

  callOf(ctx) {
    return ctx.values.get(this.callKey);
  }

  // --- core controls ---

  #coreControls() {
    this.control("POST", "/reset", async () => {
      this.calls = [];
      this.faults = [];
      this.answers = [];
      this.seed = this.#loadSeed();
      for (const fn of this.resets) await fn();
      return {};
    });
    this.control("GET", "/calls", async (_b, _p, q) => {
      const want = q.get("path");
      return want ? this.calls.filter((c) => matches(want, c.path)) : this.calls;
    });
    this.control("POST", "/fail", async (b) => {
      if (!b.path) throw { status: 400, message: "fail needs a path" };
      if (b.code !== undefined) codeOfName(b.code);
      this.faults.push({ count: 1, skip: 0, ...b });
      return {};
    });
    this.control("POST", "/answer", async (b) => {
      if (!b.path) throw { status: 400, message: "answer needs a path" };
      this.answers.push({ count: 1, skip: 0, ...b });
      return {};
    });
  }

  // Faults and answers of one path act in the order they were set: the first
  // armed one lets `skip` calls pass, then acts on `count` calls.
  #take(list, p) {
    const f = list.find((e) => e.count > 0 && matches(e.path, p));
    if (!f) return null;
    if (f.skip > 0) {
      f.skip--;
      return null;
    }
    f.count--;
    return f;
  }

  // --- serving ---

  #buildConnect() {
    const router = createConnectRouter({ jsonOptions: { registry: this.registry } });
    for (const { desc, impl } of this.services.values()) {
      const wrapped = {};
      for (const m of desc.methods) {
        const fn = impl[m.name];
        if (!fn) continue;
        const fake = this;
        const before = async (req, ctx) => {
          const call = fake.callOf(ctx);
          call.request = toJson(m.input, req, { registry: fake.registry });
          if (fake.connectAuth) call.subject = await fake.connectAuth(ctx, call);
          return call;
        };
        wrapped[m.localName] =
          m.methodKind === "server_streaming"
            ? async function* (req, ctx) {
                await before(req, ctx);
                yield* fn(req, ctx);
              }
            : async (req, ctx) => {
                await before(req, ctx);
                return fn(req, ctx);
              };
      }
      router.service(desc, wrapped);
    }
    this.connect = new Map(router.handlers.map((h) => [h.requestPath, h]));
  }

  async #controlRequest(req, res, url) {
    const sub = url.pathname.slice("/_control".length);
    for (const c of this.controls) {
      const m = sub.match(c.re);
      if (!m || c.method !== req.method) continue;
      const params = Object.fromEntries(c.names.map((n, i) => [n, decodeURIComponent(m[i + 1])]));
      const raw = await readBody(req);
      try {
        const body = raw.length ? JSON.parse(raw.toString("utf8")) : {};
        const out = await c.handler(body, params, url.searchParams);
        return writeAnswer(res, { status: 200, body: out ?? {} });
      } catch (e) {
        const status = e?.status ?? 500;
        return writeAnswer(res, { status, body: { error: e?.message ?? String(e) } });
      }
    }
    return writeAnswer(res, { status: 404, body: { error: `no control ${req.method} ${url.pathname}` } });
  }

  async handle(req, res, plain) {
    const url = new URL(req.url, "http://fake");
    if (url.pathname === "/_control" || url.pathname.startsWith("/_control/")) {
      return this.#controlRequest(req, res, url);
    }
    const call = { method: req.method, path: url.pathname, headers: headersOf(req.rawHeaders) };
    const fault = this.#take(this.faults, url.pathname);
    const body = await readBody(req).catch(() => null);
    if (body === null) return;
    if (fault) {
      call.fault = fault.code ?? fault.status ?? (fault.reset ? "reset" : "delay");
      if (fault.delay_ms) await sleep(fault.delay_ms);
      if (fault.reset) {
        this.record({ ...call, status: "reset" });
        return (res.stream ?? res.socket)?.destroy();
      }
      if (fault.code !== undefined) {
        const e = this.record({ ...call, status: kHttpStatusOfCode[fault.code], code: fault.code });
        return this.#connectError(res, req, e, fault.code, fault.message ?? "");
      }
      if (fault.status !== undefined) {
        this.record({ ...call, status: fault.status });
        return writeAnswer(res, {
          status: fault.status,
          headers: fault.content_type ? { "content-type": fault.content_type } : {},
          body: fault.body ?? "",
          cut_after: fault.cut_after,
        });
      }
    }
    const route = this.routes.find(
      (r) => r.plain === plain && r.method === req.method && matches(r.path, url.pathname),
    );
    if (route) return this.#rawRoute(route, req, res, url, body, call);
    const handler = plain ? undefined : this.connect.get(url.pathname);
    if (!handler) {
      this.record({ ...call, status: 404 });
      return writeAnswer(res, { status: 404, body: "404 page not found\n" });
    }
    return this.#connectCall(handler, req, res, url, body, call);
  }

  async #rawRoute(route, req, res, url, body, call) {
    const ct = (req.headers["content-type"] ?? "").split(";")[0].trim();
    const form = ct === "application/x-www-form-urlencoded" ? new URLSearchParams(body.toString("utf8")) : null;
    const entry = this.record({
      ...call,
      query: Object.fromEntries(url.searchParams),
      form: form ? Object.fromEntries(form) : undefined,
    });
    const headers = {};
    for (const [k, v] of Object.entries(req.headers)) if (!k.startsWith(":")) headers[k] = v;
    let answer;
    try {
      answer = await route.handler({
        method: req.method, path: url.pathname, query: url.searchParams, headers,
        rawHeaders: req.rawHeaders, body, form, url, call: entry,
      });
    } catch (e) {
      answer = { status: e?.status ?? 500, body: { error: e?.message ?? String(e) } };
    }
    answer ??= { status: 204 };
    entry.status = answer.reset ? "reset" : answer.status ?? 200;
    if (answer.reset) return (res.stream ?? res.socket)?.destroy();
    return writeAnswer(res, answer);
  }

  async #connectCall(handler, req, res, url, body, call) {
    const entry = this.record({ ...call, procedure: url.pathname, request_b64: body.toString("base64") });
    const values = createContextValues().set(this.callKey, entry);
    const uReq = universalRequestFromNodeRequest(req, res, undefined, values);
    uReq.body = (async function* () {
      yield new Uint8Array(body);
    })();
    const uRes = await handler(uReq);
    entry.status = uRes.status;
    const scripted = this.#take(this.answers, url.pathname);
    const headers = [];
    uRes.header?.forEach((v, k) => headers.push([k, v]));
    uRes.trailer?.forEach((v, k) => headers.push([k, v]));
    let status = uRes.status;
    // A Connect unary error carries its code in the JSON body.
    let out = uRes.body ?? Buffer.alloc(0);
    if (status !== 200) {
      const chunks = [];
      for await (const c of out) chunks.push(Buffer.from(c));
      out = Buffer.concat(chunks);
      try {
        entry.code = JSON.parse(out.toString("utf8")).code;
      } catch {}
    }
    if (scripted) {
      entry.scripted = true;
      if (scripted.status !== undefined) status = scripted.status;
      for (const h of scripted.headers ?? []) headers.push(h);
    }
    return writeAnswer(res, { status, headers, body: out, cut_after: scripted?.cut_after });
  }

  #connectError(res, req, entry, code, message) {
    const ct = req.headers["content-type"] ?? "";
    if (ct.startsWith("application/connect+")) {
      // A streaming call: the error goes in the end-of-stream message.
      const json = Buffer.from(JSON.stringify({ error: { code, message } }));
      const frame = Buffer.alloc(5 + json.length);
      frame[0] = 2;
      frame.writeUInt32BE(json.length, 1);
      json.copy(frame, 5);
      return writeAnswer(res, { status: 200, headers: { "content-type": ct }, body: frame });
    }
    return writeAnswer(res, {
      status: kHttpStatusOfCode[code] ?? 500,
      headers: { "content-type": "application/json" },
      body: Buffer.from(JSON.stringify(message ? { code, message } : { code })),
    });
  }

  // --- start and stop ---

  async listen() {
    this.#buildConnect();
    const tls = makeCertificates(this.dir);
    this.caFile = tls.caFile;
    const onRequest = (plain) => (req, res) =>
      this.handle(req, res, plain).catch((e) => {
        console.error("fake: request failed:", e);
        try {
          (res.stream ?? res.socket)?.destroy();
        } catch {}
      });
    this.secure = http2.createSecureServer(
      { key: tls.key, cert: tls.cert, allowHTTP1: true, minVersion: "TLSv1.2" },
      onRequest(false),
    );
    this.plain = http.createServer(onRequest(true));
    const listen = (server) =>
      new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
    const [securePort, plainPort] = await Promise.all([listen(this.secure), listen(this.plain)]);
    this.url = `https://127.0.0.1:${securePort}`;
    this.plainUrl = `http://127.0.0.1:${plainPort}`;
  }

  close() {
    this.secure?.close();
    this.plain?.close();
  }
}

// A throwaway CA and a server certificate for IP 127.0.0.1, made with the
// openssl tool in dir; the CA file is left readable by every account.
function makeCertificates(dir) {
  const p = (n) => path.join(dir, n);
  const run = (...args) => execFileSync("openssl", args, { stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run("req", "-x509", ...ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
    "-subj", "/CN=qo fake service CA",
    "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", ...ec, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1");
  fs.writeFileSync(p("server.ext"),
    "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext"));
  fs.chmodSync(p("ca.pem"), 0o644);
  for (const n of ["ca.key", "server.key"]) fs.chmodSync(p(n), 0o600);
  return { caFile: p("ca.pem"), key: fs.readFileSync(p("server.key")), cert: fs.readFileSync(p("server.pem")) };
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "qo-fake-"));
}
