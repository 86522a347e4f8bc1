// SSH CAs, authorities and principals, and the certificates they mint.
// CreateSSHCA and CreateSSHAuthority make keys with the fake's key maker
// (fake.keys: Ed25519, ECDSA P-256/384/521, RSA) and records "ssh-ca"
// (CAParams) and "ssh-authority" (AuthorityParams); CreateSSHPrincipal makes
// "ssh-user-principal" or "ssh-host-principal" (their Params name the
// authority's key). MintSSHPrincipalCert certifies input.public_key for its
// window with the principal's name ({email} and {user-id} of the caller),
// key id, extensions and critical options, signed by the authority's key,
// and refuses a window the lifetime does not allow; MintSSHCert certifies
// what the request names under the CA key of ca_key_id. Both release a
// MintCertificateResult as their clear value.
//
// Controls (JSON, under /_control/):
//   POST ssh/authority {path, alg = ed25519, gated?}       an ssh-authority record
//   POST ssh/ca {path, alg = ed25519 | algs [..], gated?}   an ssh-ca record
//   POST ssh/principal {path, authority, user | host, lifetime = "8h",
//                       key_id = "per-certificate", permit [..],
//                       source_address [..], force_command, gated?}
//        lifetime: a duration text ("8h"), {default, min, max}, or null for none
//   POST ssh/mint {mode}   how the next mint goes wrong: host, other-key,
//                          no-principal, forever, far, expired, plain-key, garbage
//   GET  ssh/records       every SSH record, its keys and the certificates minted
import { randomBytes } from "node:crypto";

import { fromJson, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { registerMaker } from "./vaultuse.mjs";
import { blobOfKey, certify, fingerprint, kForever, kHostCert, kUserCert, lineOf,
         parseLine } from "../ssh/cert.mjs";

const kPkg = "quellora.enclaveservices.ssh.v2";
const kMintModes = new Set(["host", "other-key", "no-principal", "forever", "far", "expired",
                            "plain-key", "garbage"]);
// The key maker's word of each CAAlgorithm value.
const kAlgWords = {
  CA_ALGORITHM_ED25519: "ed25519", CA_ALGORITHM_ECDSA_P256: "ecdsa-p256",
  CA_ALGORITHM_ECDSA_P384: "ecdsa-p384", CA_ALGORITHM_ECDSA_P521: "ecdsa-p521",
  CA_ALGORITHM_RSA_2048: "rsa-2048", CA_ALGORITHM_RSA_3072: "rsa-3072",
  CA_ALGORITHM_RSA_4096: "rsa-4096",
};
const kWords = new Set(Object.values(kAlgWords));
// The certificate extension of each UserExtensions flag.
const kPermits = {
  permitX11Forwarding: "permit-X11-forwarding", permitAgentForwarding: "permit-agent-forwarding",
  permitPortForwarding: "permit-port-forwarding", permitPty: "permit-pty",
  permitUserRc: "permit-user-rc",
};
const kPermitWords = {
  pty: "permitPty", "agent-forwarding": "permitAgentForwarding",
  "port-forwarding": "permitPortForwarding", "x11-forwarding": "permitX11Forwarding",
  "user-rc": "permitUserRc",
};

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const refuse = (message, code = Code.InvalidArgument) => {
  throw new ConnectError(message, code);
};
const bad = (message) => {
  throw { status: 400, message };
};

// Seconds of a canonical JSON Duration ("28800s", "1.5s").
const jsonSeconds = (text) => Number(String(text ?? "0s").replace(/s$/, ""));
// Seconds of a control's duration: a number, or a text such as 1h30m or 45s.
function controlSeconds(value) {
  if (typeof value === "number") return value;
  const text = String(value ?? "");
  const re = /(\d+(?:\.\d+)?)(h|m|s)/g;
  let total = 0;
  let seen = "";
  for (const m of text.matchAll(re)) {
    total += Number(m[1]) * { h: 3600, m: 60, s: 1 }[m[2]];
    seen += m[0];
  }
  if (seen === "" || seen !== text) bad(`${JSON.stringify(value)} is not a duration such as 8h or 30m`);
  return total;
}
const durationJSON = (seconds) => `${seconds}s`;
// Unix seconds of a canonical JSON Timestamp.
const unixOf = (text) => Math.floor(Date.parse(text) / 1000);

// A template text ("dev-{user-id}") as Template parts; a text without
// braces is a fixed value.
function textValue(text) {
  if (!String(text).includes("{")) return { fixed: String(text) };
  const parts = [];
  let rest = String(text);
  while (rest !== "") {
    const open = rest.indexOf("{");
    if (open < 0) {
      parts.push({ text: rest });
      break;
    }
    if (open > 0) parts.push({ text: rest.slice(0, open) });
    const close = rest.indexOf("}", open);
    if (close < 0) bad(`${JSON.stringify(rest)} opens { with no }`);
    const name = rest.slice(open + 1, close);
    const variable = { email: "REQUESTER_VARIABLE_EMAIL", "user-id": "REQUESTER_VARIABLE_USER_ID" }[name];
    if (!variable) bad(`{${name}} is not a variable`);
    parts.push({ variable });
    rest = rest.slice(close + 1);
  }
  return { template: { parts } };
}

// Fills a TextValue (or a key id's fixed or template form) for the caller.
function fill(value, caller) {
  if (value?.fixed !== undefined) return value.fixed;
  const parts = value?.template?.parts ?? [];
  return parts.map((p) => {
    if (p.text !== undefined) return p.text;
    if (p.variable === "REQUESTER_VARIABLE_EMAIL") return caller.email;
    if (p.variable === "REQUESTER_VARIABLE_USER_ID") return caller.userId;
    return "";
  }).join("");
}

export function register(fake) {
  const state = {
    mintMode: null,
    serial: 0n,
    minted: [], // {record_id, method, mode, certificate}
    records: [], // {vaultId, id} of every SSH record made
    callers: new WeakMap(), // request -> the caller, from its call's check
  };
  fake.onReset(() => {
    state.mintMode = null;
    state.serial = 0n;
    state.minted = [];
    state.records = [];
  });
  const remember = (vaultId) => (id) => state.records.push({ vaultId, id });

  const message = (name) => fake.registry.getMessage(name);
  const encode = (name, json) => toBinary(message(name), fromJson(message(name), json, { registry: fake.registry }));

  // The keys of a record, by its material bindings.
  const keysOf = (node) => (node?.materials ?? [])
    .map((m) => fake.keys.byId(fromB64(m.keyId)))
    .filter((k) => k !== undefined);
  const authorityKey = (key) => ({ keyId: b64(key.keyId), publicKey: lineOf(blobOfKey(key)) });

  // The signed-in person who made a call: e-mail and user id.
  function callerOf(entry) {
    const subject = entry?.subject ?? "";
    for (const s of fake.auth?.state?.sessions?.values?.() ?? []) {
      if (s.sub === subject) return { email: s.email ?? "", userId: s.user_qor || s.sub };
    }
    for (const org of fake.seed.orgs ?? []) {
      const member = (org.members ?? []).find((m) => m.user_id === subject);
      if (member) return { email: member.email, userId: member.user_id };
    }
    return { email: "", userId: subject };
  }

  async function makeKeys(words) {
    const made = [];
    for (const w of words) made.push(await fake.keys.make(w));
    return made;
  }

  // --- creates ---

  const wordsOf = (algorithms) => algorithms.map((a) => {
    const w = kAlgWords[a];
    if (!w) refuse(`no CA algorithm ${a}`);
    return w;
  });

  registerMaker(fake, "CreateSSHCA", {
    check: (request) => {
      const algorithms = request.base?.algorithms ?? [];
      if (algorithms.length === 0) refuse("a CA needs at least one algorithm");
      wordsOf(algorithms);
    },
    make: async (request) => {
      const keys = await makeKeys(wordsOf(request.base?.algorithms ?? []));
      return { kind: "ssh-ca", materials: keys.map(fake.keys.bindingOf),
               params: { authorityKeys: keys.map(authorityKey) }, bind: remember(request.base?.vaultId) };
    },
  });

  registerMaker(fake, "CreateSSHAuthority", {
    check: (request) => {
      wordsOf([request.base?.algorithm ?? "CA_ALGORITHM_UNSPECIFIED"]);
    },
    make: async (request) => {
      const [key] = await makeKeys(wordsOf([request.base.algorithm]));
      return { kind: "ssh-authority", materials: [fake.keys.bindingOf(key)],
               params: { key: authorityKey(key) }, bind: remember(request.base?.vaultId) };
    },
  });

  // The authority record a principal names, and its key.
  function authorityOf(vaultId, authorityId) {
    const record = fake.vaultRecords.byId(vaultId, authorityId ?? "");
    if (!record) refuse("no such authority in this vault", Code.NotFound);
    if (record.node.kind !== "ssh-authority") {
      refuse(`${record.path} is a ${record.node.kind} record, not an ssh-authority`, Code.FailedPrecondition);
    }
    const [key] = keysOf(record.node);
    if (!key) refuse(`the authority ${record.path} has no key here`, Code.FailedPrecondition);
    return { record, key };
  }

  registerMaker(fake, "CreateSSHPrincipal", {
    check: (request) => {
      const base = request.base ?? {};
      if (!base.user && !base.host) refuse("a principal is a user or a host principal");
      authorityOf(base.vaultId, base.authorityId);
    },
    make: (request) => {
      const base = request.base ?? {};
      const { key } = authorityOf(base.vaultId, base.authorityId);
      const bind = remember(base.vaultId);
      if (base.host) {
        return { kind: "ssh-host-principal", params: { authority: authorityKey(key), principal: base.host }, bind };
      }
      return { kind: "ssh-user-principal", params: { authority: authorityKey(key), principal: base.user }, bind };
    },
  });

  // --- mints ---

  function takeMode() {
    const mode = state.mintMode;
    state.mintMode = null;
    return mode;
  }

  // The release of a certificate, bent by the mint mode.
  async function release(keyBlob, caKey, fields, mode, recordId, method) {
    if (mode === "garbage") {
      state.minted.push({ record_id: recordId, method, mode, certificate: "" });
      return new Uint8Array([0xff, 0xff, 0xff, 0xff]);
    }
    const now = BigInt(Math.floor(Date.now() / 1000));
    const f = { ...fields };
    let blob = keyBlob;
    if (mode === "host") f.type = kHostCert;
    if (mode === "other-key") blob = blobOfKey(await fake.keys.make("ecdsa-p256"));
    if (mode === "no-principal") f.principals = [];
    if (mode === "forever") f.validBefore = kForever;
    if (mode === "far") f.validBefore = now + (1n << 32n);
    if (mode === "expired") {
      f.validAfter = now - 3600n;
      f.validBefore = now - 60n;
    }
    state.serial += 1n;
    const { line } = await certify(blob, caKey, { serial: state.serial, ...f });
    const certificate = mode === "plain-key" ? lineOf(keyBlob) : line;
    state.minted.push({ record_id: recordId, method, mode: mode ?? "", certificate });
    return encode(`${kPkg}.MintCertificateResult`,
                  { certificate, authorityPublicKey: lineOf(blobOfKey(caKey)) });
  }

  // The public key a mint certifies: a plain key of an authorized_keys line.
  function keyToCertify(text) {
    let parsed;
    try {
      parsed = parseLine(text);
    } catch (e) {
      refuse(`public_key is not an SSH public key: ${e.message}`);
    }
    if (parsed.type.endsWith("-cert-v01@openssh.com")) refuse("public_key is a certificate, not a key");
    return parsed.blob;
  }

  // The window a principal's lifetime allows for [after, before).
  function checkWindow(lifetime, after, before) {
    const span = before - after;
    if (!Number.isFinite(span)) refuse("the input needs valid_after and valid_before");
    if (lifetime?.fixed) {
      const value = jsonSeconds(lifetime.fixed.value);
      if (span !== value) refuse(`the principal issues certificates for exactly ${value}s, not ${span}s`);
      return;
    }
    const range = lifetime?.modifiable?.range;
    if (!range) refuse("the principal sets no certificate lifetime", Code.FailedPrecondition);
    const min = jsonSeconds(range.min);
    const max = jsonSeconds(range.max);
    if (span < min || span > max) refuse(`the principal issues certificates for ${min}s to ${max}s, not ${span}s`);
  }

  const principalParams = (node) => {
    if (!node.paramsJSON) refuse("the principal has no params", Code.FailedPrecondition);
    return node.paramsJSON;
  };

  registerMaker(fake, "MintSSHPrincipalCert", {
    check: (request, record, entry) => {
      const node = record?.node;
      if (node?.kind !== "ssh-user-principal" && node?.kind !== "ssh-host-principal") {
        refuse(`the record is a ${node?.kind ?? "folder"}, not an SSH principal`, Code.FailedPrecondition);
      }
      const input = request.base?.input ?? {};
      keyToCertify(input.publicKey);
      checkWindow(principalParams(node).principal?.lifetime, unixOf(input.validAfter), unixOf(input.validBefore));
      state.callers.set(request, callerOf(entry));
    },
    make: async (request, record) => {
      const node = record.node;
      const params = principalParams(node);
      const caKey = fake.keys.byId(fromB64(params.authority?.keyId));
      if (!caKey) refuse("the principal's authority key is not here", Code.FailedPrecondition);
      const input = request.base?.input ?? {};
      const caller = state.callers.get(request) ?? { email: "", userId: "" };
      const principal = params.principal ?? {};
      const host = node.kind === "ssh-host-principal";
      const keyIdSource = principal.keyId ?? { perCertificate: {} };
      const keyId = keyIdSource.perCertificate !== undefined
        ? `qo-fake-${hex(randomBytes(8))}` : fill(keyIdSource, caller);
      const extensions = {};
      const criticalOptions = {};
      if (!host) {
        for (const [flag, name] of Object.entries(kPermits)) if (principal.extensions?.[flag]) extensions[name] = "";
        if (principal.forceCommand) criticalOptions["force-command"] = principal.forceCommand;
        if ((principal.sourceAddresses ?? []).length) {
          criticalOptions["source-address"] = principal.sourceAddresses.join(",");
        }
        if (principal.verifyRequired) criticalOptions["verify-required"] = "";
      }
      const fields = {
        type: host ? kHostCert : kUserCert,
        keyId,
        principals: [host ? principal.hostname ?? "" : fill(principal.name, caller)],
        validAfter: BigInt(unixOf(input.validAfter)),
        validBefore: BigInt(unixOf(input.validBefore)),
        criticalOptions,
        extensions,
      };
      return release(keyToCertify(input.publicKey), caKey, fields, takeMode(), node.id,
                     "MintSSHPrincipalCert");
    },
  });

  // The CA key a MintSSHCert names: by ca_key_id, or the CA's only key.
  function caKeyOf(node, keyId) {
    const keys = keysOf(node);
    if (!keyId || fromB64(keyId).length === 0) {
      if (keys.length !== 1) refuse(`the CA holds ${keys.length} keys: name one with ca_key_id`);
      return keys[0];
    }
    const key = keys.find((k) => hex(k.keyId) === hex(fromB64(keyId)));
    if (!key) refuse(`ca_key_id ${hex(fromB64(keyId))} names no key of the CA`);
    return key;
  }

  registerMaker(fake, "MintSSHCert", {
    check: (request, record) => {
      if (record?.node?.kind !== "ssh-ca") {
        refuse(`the record is a ${record?.node?.kind ?? "folder"}, not an ssh-ca`, Code.FailedPrecondition);
      }
      const base = request.base ?? {};
      keyToCertify(base.publicKey);
      caKeyOf(record.node, base.caKeyId);
      const after = unixOf(base.validAfter);
      const before = unixOf(base.validBefore);
      if (!Number.isFinite(after) || !Number.isFinite(before) || before <= after) {
        refuse("the certificate needs valid_after before valid_before");
      }
    },
    make: async (request, record) => {
      const base = request.base ?? {};
      const user = !!base.isUserCertificate;
      let extensions = base.extensions ?? {};
      // A user certificate that names no extensions gets the usual ones,
      // as ssh-keygen gives them.
      if (user && Object.keys(extensions).length === 0) {
        extensions = Object.fromEntries(Object.values(kPermits).map((n) => [n, ""]));
      }
      const fields = {
        type: user ? kUserCert : kHostCert,
        keyId: base.keyId ?? "",
        principals: base.validPrincipals ?? [],
        validAfter: BigInt(unixOf(base.validAfter)),
        validBefore: BigInt(unixOf(base.validBefore)),
        criticalOptions: base.criticalOptions ?? {},
        extensions,
      };
      if (base.serial && base.serial !== "0") fields.serial = BigInt(base.serial);
      return release(keyToCertify(base.publicKey), caKeyOf(record.node, base.caKeyId), fields,
                     takeMode(), record.node.id, "MintSSHCert");
    },
  });

  // --- controls ---

  function place(body, kind) {
    const [vaultId, ...labels] = String(body?.path ?? "").split("/").filter((l) => l !== "");
    if (!vaultId || labels.length === 0) bad(`ssh controls need path <vault id>/<folder>/.../<name>`);
    const release = fake.vaultRecords.put(vaultId, labels, kind, undefined);
    if (body.gated !== undefined) fake.vaultUse.setGated(release.vaultId, release.path, !!body.gated);
    remember(release.vaultId)(release.node.id);
    return release;
  }
  function setParams(node, typeName, json) {
    node.paramsJSON = json;
    node.paramsB64 = b64(encode(typeName, json));
    node.revision = 1;
    node.created = new Date().toISOString();
    node.modified = node.created;
  }
  const wordOf = (alg) => {
    const w = String(alg ?? "ed25519").toLowerCase();
    if (!kWords.has(w)) bad(`no CA algorithm ${JSON.stringify(alg)}: want ${[...kWords].join(", ")}`);
    return w;
  };
  const facts = (key) => {
    const blob = blobOfKey(key);
    return { key_id: hex(key.keyId), algorithm: key.word, public_key: lineOf(blob), fingerprint: fingerprint(blob) };
  };

  fake.control("POST", "/ssh/authority", async (body) => {
    const word = wordOf(body?.alg);
    const [key] = await makeKeys([word]);
    const release = place(body, "ssh-authority");
    release.node.materials = [fake.keys.bindingOf(key)];
    setParams(release.node, `${kPkg}.AuthorityParams`, { key: authorityKey(key) });
    return { id: release.node.id, path: release.path, keys: [facts(key)] };
  });

  fake.control("POST", "/ssh/ca", async (body) => {
    const words = (body?.algs ?? [body?.alg ?? "ed25519"]).map(wordOf);
    const keys = await makeKeys(words);
    const release = place(body, "ssh-ca");
    release.node.materials = keys.map(fake.keys.bindingOf);
    setParams(release.node, `${kPkg}.CAParams`, { authorityKeys: keys.map(authorityKey) });
    return { id: release.node.id, path: release.path, keys: keys.map(facts) };
  });

  function lifetimeOf(value) {
    if (value === null) return undefined;
    if (value === undefined) return { fixed: { value: durationJSON(8 * 3600) } };
    if (typeof value === "object") {
      const min = controlSeconds(value.min);
      const max = controlSeconds(value.max);
      const out = { modifiable: { range: { min: durationJSON(min), max: durationJSON(max) } } };
      if (value.default !== undefined) out.modifiable.defaultValue = { value: durationJSON(controlSeconds(value.default)) };
      return out;
    }
    return { fixed: { value: durationJSON(controlSeconds(value)) } };
  }

  fake.control("POST", "/ssh/principal", async (body) => {
    if (!body?.user === !body?.host) bad("ssh/principal needs user or host, not both");
    const [vaultId, ...labels] = String(body.authority ?? "").split("/").filter((l) => l !== "");
    const authority = fake.vaultRecords.byPath(vaultId, labels) ?? fake.vaultRecords.byId(vaultId, labels[0] ?? "");
    if (!authority || authority.node.kind !== "ssh-authority") {
      bad(`ssh/principal: ${JSON.stringify(body.authority)} is no ssh-authority (<vault id>/<path>)`);
    }
    const [key] = keysOf(authority.node);
    const keyIdText = body.key_id ?? "per-certificate";
    const keyId = keyIdText === "per-certificate" ? { perCertificate: {} } : textValue(keyIdText);
    const principal = { keyId };
    const lifetime = lifetimeOf(body.lifetime);
    if (lifetime) principal.lifetime = lifetime;
    let kind;
    if (body.host) {
      kind = "ssh-host-principal";
      principal.hostname = String(body.host);
    } else {
      kind = "ssh-user-principal";
      principal.name = textValue(body.user);
      const extensions = {};
      for (const word of body.permit ?? []) {
        if (!kPermitWords[word]) bad(`no permit ${JSON.stringify(word)}`);
        extensions[kPermitWords[word]] = true;
      }
      principal.extensions = extensions;
      if (body.source_address) principal.sourceAddresses = [].concat(body.source_address);
      if (body.force_command) principal.forceCommand = String(body.force_command);
      if (body.verify_required) principal.verifyRequired = true;
    }
    const release = place(body, kind);
    const typeName = kind === "ssh-host-principal" ? `${kPkg}.HostPrincipalParams` : `${kPkg}.UserPrincipalParams`;
    setParams(release.node, typeName, { authority: authorityKey(key), principal });
    return { id: release.node.id, path: release.path, params: release.node.paramsJSON };
  });

  fake.control("POST", "/ssh/mint", async (body) => {
    const mode = body?.mode ?? null;
    if (mode !== null && !kMintModes.has(mode)) bad(`no mint mode ${JSON.stringify(mode)}: want ${[...kMintModes].join(", ")}`);
    state.mintMode = mode;
    return { mode };
  });

  fake.control("GET", "/ssh/records", async () => {
    const out = [];
    for (const { vaultId, id } of state.records) {
      const record = fake.vaultRecords.byId(vaultId, id);
      if (!record) continue;
      out.push({
        id, vault_id: record.vaultId, path: record.path, kind: record.node.kind,
        keys: keysOf(record.node).map(facts), params: record.node.paramsJSON ?? null,
        minted: state.minted.filter((m) => m.record_id === id),
      });
    }
    return out;
  });
}
