// The vault use service, quellora.vaultuse.v1.VaultUseService: the gated
// operations answer what their script says (a result, a ticket, an outcome
// with neither, a Connect error or a bare HTTP answer), and the tickets they
// make are followed (PollTicket, WatchTicket), cancelled (Cancel) and ended
// through the controls. A released value is sealed, as the service would, to
// the key set that the request names: X448 and ML-KEM-1024, SHA3-512 over
// the two secrets in slot order, AES-256-GCM under its first 32 bytes, no
// associated data.
//
// Controls (JSON, under /_control/):
//   POST script {procedure, script, result?, code?, message?, status?, body?, content_type?}
//   POST tickets/:id/:action   approve {result?} | deny {reason?} | expire |
//                              release-expire | fail {reason?} | forget
//   POST mis-seal {mode: other-key-id | other-keyset | clear}
//   POST poll {hold_ms}   (also as POST hold)
//   POST ticket-ids {bytes}
//   POST records {path, kind?, value?, gated?, params?, params_type?, params_b64?,
//                 materials?, team_signatures?, description?, access?, created?,
//                 modified?, attested?, issuance_kind?, issuance_b64?}
//   POST output {procedure, output}
//   GET  tickets/:id
// Without a script, every procedure follows the seed: the record it works
// on (for a create, the record it makes) is released at once under "open/",
// any other becomes a ticket (POST records changes it per record). A use
// releases its plaintext: ReleaseSecret the record's secret as JSON text in
// a threshold ReleaseResult, a procedure with a maker (fake.vaultUse.maker)
// what the maker makes, any other the bytes POST output set; a create makes the record, a delete names it.
import { x448 } from "@noble/curves/ed448.js";
import { sha3_512 } from "@noble/hashes/sha3.js";
import { ml_kem1024 } from "@noble/post-quantum/ml-kem.js";
import { create, fromBinary, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { randomBytes, webcrypto } from "node:crypto";

import { codeOfName } from "../lib/core.mjs";
import { trustKit } from "../trust/kit.mjs";

const kService = "quellora.vaultuse.v1.VaultUseService";
const kPackage = "quellora.vaultuse.v1";
// How long a long poll of a pending ticket is held, as the service holds
// it; tests that follow many tickets quickly set 200 ms.
const kDefaultHoldMs = 20000;

// The ticket outcome's member for each outcome message.
const kOutcomeMember = {
  [`${kPackage}.ReleaseOutcome`]: "releaseResult",
  [`${kPackage}.CreateOutcome`]: "createResult",
  [`${kPackage}.DeleteOutcome`]: "deleteResult",
  [`${kPackage}.BatchOutcome`]: "batchResult",
};

// The record kind each create function of the registry makes.
const kCreateKinds = {
  "quellora.webauthn/create": "passkey",
  "quellora.identity/create-secret": "generic-secret",
  "quellora.identity/update-secret": "generic-secret",
  "quellora.saml2/create-idp": "saml2-idp",
  "quellora.saml2/create-sp": "saml2-sp",
  "quellora.saml2/create-app": "connected-app",
  "quellora.bitcoin/create-wallet": "wallet-bitcoin",
  "quellora.ethereum/create-wallet": "wallet-ethereum",
  "quellora.solana/create-wallet": "wallet-solana",
  "quellora.ssh/create-ca": "ssh-ca",
  "quellora.ssh/create-authority": "ssh-authority",
  "quellora.ssh/create-user-principal": "ssh-user-principal",
  "quellora.ssh/create-host-principal": "ssh-host-principal",
  "quellora.rawsign/create-key": "signing-key",
  "quellora.rawsign/create-nitro-eif-signer": "nitro-eif-signer",
  "quellora.crx3/create-signer": "chrome-extension-signer",
  "quellora.openpgp/create-openpgp-key": "openpgp-key",
  "quellora.openpgp/revoke-subkey": "openpgp-key",
  "quellora.openpgp/set-expiry": "openpgp-key",
  "quellora.openpgp/add-uid": "openpgp-key",
  "quellora.openpgp/revoke-uid": "openpgp-key",
  "quellora.openpgp/set-primary-uid": "openpgp-key",
  "quellora.openpgp/add-subkey": "openpgp-key",
  "quellora.wif/create-authority": "wif-authority",
  "quellora.wif/create-issuer": "wif-authority",
  "quellora.wif/create-app": "connected-app",
  "quellora.x509/create-ca": "x509-ca",
  "quellora.x509/create-pending-ca": "x509-ca",
  "quellora.x509/create-sub-ca": "x509-ca",
  "quellora.x509/adopt-certificate": "x509-ca",
  "quellora.cluster/create-issuance": "cluster-issuance",
  "quellora.cluster/update-issuance": "cluster-issuance",
  "quellora.cluster/create-vault-issuance": "vault-issuance",
  "quellora.totp/create-totp": "totp",
  "quellora.totp/update-totp": "totp",
};

// The kind each typed create method makes.
const kTypedCreateKinds = {
  CreateSecret: "generic-secret",
  CreateTOTP: "totp",
  CreateBitcoinWallet: "wallet-bitcoin",
  CreateEthereumWallet: "wallet-ethereum",
  CreateSolanaWallet: "wallet-solana",
  CreateOpenPGPKey: "openpgp-key",
  CreateSigningKey: "signing-key",
  CreateNitroEIFSigner: "nitro-eif-signer",
  CreateChromeExtensionSigner: "chrome-extension-signer",
  CreateSAML2IDP: "saml2-idp",
  CreateSAML2SP: "saml2-sp",
  CreateConnectedApp: "connected-app",
  CreateSSHCA: "ssh-ca",
  CreateSSHAuthority: "ssh-authority",
  CreatePasskey: "passkey",
  CreateWIFAuthority: "wif-authority",
  CreateX509CA: "x509-ca",
  CreateX509PendingCA: "x509-ca",
  CreateX509SubCA: "x509-ca",
  CreateClusterIssuance: "cluster-issuance",
};

// The params message of each record kind.
const kParamsOfKind = {
  "chrome-extension-signer": "quellora.enclaveservices.crx3.v1.SignerParams",
  "cluster-issuance": "quellora.clusterissuance.v1.ClusterIssuance",
  "connected-app": "quellora.enclaveservices.connectedapp.v1.ConnectedAppParams",
  "generic-secret": "quellora.secrets.v1.SecretParams",
  "nitro-eif-signer": "quellora.enclaveservices.rawsign.v1.SigningKeyParams",
  "openpgp-key": "quellora.enclaveservices.openpgp.v1.OpenPGPKeyParams",
  "passkey": "quellora.enclaveservices.webauthn.v2.AuthenticatorParams",
  "saml2-idp": "quellora.enclaveservices.saml2.v3.IdPParams",
  "saml2-sp": "quellora.enclaveservices.saml2.v3.SPParams",
  "signing-key": "quellora.enclaveservices.rawsign.v1.SigningKeyParams",
  "ssh-authority": "quellora.enclaveservices.ssh.v2.AuthorityParams",
  "ssh-ca": "quellora.enclaveservices.ssh.v2.CAParams",
  "ssh-host-principal": "quellora.enclaveservices.ssh.v2.HostPrincipalParams",
  "ssh-user-principal": "quellora.enclaveservices.ssh.v2.UserPrincipalParams",
  "totp": "quellora.totp.v1.TOTPParams",
  "vault-issuance": "quellora.vaultissuance.v1.VaultIssuance",
  "wallet-bitcoin": "quellora.enclaveservices.bitcoin.v2.Specifics",
  "wallet-ethereum": "quellora.enclaveservices.ethereum.v2.Specifics",
  "wallet-solana": "quellora.enclaveservices.solana.v2.Specifics",
  "wif-authority": "quellora.enclaveservices.wif.v2.WorkloadIdentityAuthorityState",
  "x509-ca": "quellora.enclaveservices.x509.v1.CAParams",
};

const kScripts = new Set(["result", "ticket", "neither", "error", "http"]);
const kMisSeals = new Set(["other-key-id", "other-keyset", "clear"]);
// How an approval seals its result: the mis-seal each mode stands for.
const kSeals = { ok: null, "no-id": "no-id", "other-key": "other-key", clear: "clear",
                 tamper: "tamper", empty: null };

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
// The program's name of a ticket: its id bytes in unpadded base64url.
export const ticketName = (bytes) => Buffer.from(bytes).toString("base64url");

function badRequest(message) {
  return { status: 400, message };
}

// The makers of typed procedures, which other modules register through
// fake.vaultUse.maker(method, hooks) or registerMaker; looked up at call
// time, so a module loaded before this one registers the same way. Hooks:
// check(request, record, log entry) on arrival; make(request, record, at,
// note) when released (a create's parts, a use's output bytes, another
// write's result); create(node, request) completes a record a create made;
// release(request, record) a use's output bytes when there is no make;
// log(request) members added to the call's log entry.
function makersOf(fake) {
  fake.vaultUseMakers ??= new Map();
  return fake.vaultUseMakers;
}
export function registerMaker(fake, method, hooks) {
  makersOf(fake).set(method, hooks);
}

export function register(fake) {
  const service = fake.registry.getService(kService);
  fake.vaultUse = {
    maker: (method, hooks) => registerMaker(fake, method, hooks),
    // Whether releases of the record at "<vault id>/<path>" wait for approval.
    setGated: (vaultId, path, gated) => state.gated.set(`${vaultId}/${path}`, !!gated),
  };
  const kit = trustKit(fake.registry);
  const state = {
    scripts: new Map(), // method name -> script
    tickets: new Map(), // ticket name -> ticket
    flows: 0,
    holdMs: kDefaultHoldMs,
    misSeal: null,
    idBytes: 16,
    httpFaults: new Map(), // method name -> the core fault that answers it
    gated: new Map(), // "<vault id>/<path>" -> whether a release waits
    outputs: new Map(), // method name -> the plaintext its use releases
  };
  fake.onReset(() => {
    state.scripts.clear();
    state.tickets.clear();
    state.flows = 0;
    state.holdMs = kDefaultHoldMs;
    state.misSeal = null;
    state.idBytes = 16;
    state.httpFaults.clear();
    state.gated.clear();
    state.outputs.clear();
  });

  const methodOf = (procedure) => {
    const name = String(procedure ?? "").replace(`/${kService}/`, "");
    const method = service.methods.find((m) => m.name === name);
    if (!method) throw badRequest(`${kService} has no procedure ${JSON.stringify(procedure)}`);
    return method;
  };
  const outcomeOf = (method) => method.output.fields.find((f) => f.name === "outcome")?.message;
  // The procedures that answer a result or a ticket, and so follow scripts.
  const scriptable = (method) => kOutcomeMember[outcomeOf(method)?.typeName] !== undefined;

  // --- sealing ---

  // The exchange key set that a request names for its released value:
  // {hybridKeySet, keys} in canonical JSON, or null.
  function recipientOf(request) {
    const base = request?.base ?? {};
    const named = base.options?.envelopeRecipient ?? base.envelopeRecipient;
    if (!named) return null;
    return named.publicKeyset ?? named.recipientDevice?.recipientHkswdk ?? null;
  }

  function freshKeySet() {
    const x448Secret = x448.utils.randomSecretKey();
    const { publicKey } = ml_kem1024.keygen(randomBytes(64));
    return { slots: [["x448", x448.getPublicKey(x448Secret)], ["mlkem1024", publicKey]], id: new Uint8Array(0) };
  }

  // The slots of a key set in order, as [kind, public key], and its id.
  function slotsOf(keySet) {
    const header = fromBinary(
      fake.registry.getMessage("quellora.hybridkeyset.v1.HybridKeySet"),
      fromB64(keySet.hybridKeySet),
    );
    const slots = header.keys.map((info, i) => {
      const spec = info.publicKeySpec?.union;
      let kind = null;
      if (spec?.case === "diffieHellman" && spec.value.union?.case === "ecdh" &&
          spec.value.union.value.union?.case === "x448") kind = "x448";
      if (spec?.case === "keyEncapsulation" && spec.value.union?.case === "mlkem" &&
          spec.value.union.value.union?.case === "v1024") kind = "mlkem1024";
      if (!kind) throw new ConnectError(`key slot ${i} is not X448 or ML-KEM-1024`, Code.InvalidArgument);
      const key = (keySet.keys ?? []).find((k) => (k.index ?? 0) === i);
      if (!key) throw new ConnectError(`the key set has no key for slot ${i}`, Code.InvalidArgument);
      return [kind, fromB64(key.key)];
    });
    return { slots, id: sha3_512(fromB64(keySet.hybridKeySet)) };
  }

  async function seal({ slots }, plaintext) {
    const secrets = [];
    const entries = [];
    slots.forEach(([kind, key], index) => {
      if (kind === "x448") {
        const eph = x448.utils.randomSecretKey();
        secrets.push(x448.getSharedSecret(eph, key));
        entries.push({ index, key: b64(x448.getPublicKey(eph)) });
      } else {
        const { cipherText, sharedSecret } = ml_kem1024.encapsulate(key);
        secrets.push(sharedSecret);
        entries.push({ index, key: b64(cipherText) });
      }
    });
    const joined = Buffer.concat(secrets.map((s) => Buffer.from(s)));
    const aesKey = await webcrypto.subtle.importKey(
      "raw", sha3_512(joined).slice(0, 32), "AES-GCM", false, ["encrypt"]);
    const nonce = webcrypto.getRandomValues(new Uint8Array(12));
    const sealed = new Uint8Array(await webcrypto.subtle.encrypt(
      { name: "AES-GCM", iv: nonce, tagLength: 128 }, aesKey, plaintext));
    return {
      symmetricSpec: { aes: { blockMode: { gcm: {} }, length: "LENGTH_256" } },
      ciphertext: b64(Buffer.concat([nonce, sealed])),
      exchangeCiphertext: { ciphertexts: entries },
    };
  }

  // A release result (canonical JSON) as the service sends it for `request`:
  // a clear value is sealed when the request names a key set, unless a
  // mis-seal says otherwise.
  async function releaseResult(result, request) {
    const out = { ...(result ?? {}) };
    const recipient = recipientOf(request);
    if (!recipient || out.clearValue === undefined) return out;
    const misSeal = state.misSeal;
    state.misSeal = null;
    if (misSeal === "clear") return out;
    const fresh = misSeal === "other-keyset" || misSeal === "other-key";
    const target = fresh ? freshKeySet() : slotsOf(recipient);
    out.envelope = await seal(target, fromB64(out.clearValue));
    delete out.clearValue;
    if (misSeal === "tamper") {
      const sealed = fromB64(out.envelope.ciphertext);
      sealed[sealed.length - 1] ^= 0x01;
      out.envelope.ciphertext = b64(sealed);
    }
    let id = misSeal === "other-key-id" || misSeal === "other-key" ? randomBytes(64) : target.id;
    if (misSeal === "no-id") id = new Uint8Array(0);
    if (id.length) out.encryptionKeyId = b64(id);
    else delete out.encryptionKeyId;
    return out;
  }

  // The result member of a ticket outcome for a method's result (JSON).
  async function endOf(method, result, request) {
    const outcome = outcomeOf(method);
    const member = kOutcomeMember[outcome?.typeName];
    if (!member) throw badRequest(`${method.name} answers no outcome`);
    const value = member === "releaseResult" ? await releaseResult(result, request) : (result ?? {});
    return { [member]: value };
  }

  // --- tickets ---

  function newTicket(method, request) {
    const id = randomBytes(state.idBytes);
    const ticket = {
      name: ticketName(id),
      id,
      flowId: `flow-${++state.flows}`,
      vaultId: request?.base?.vaultId ?? "",
      method,
      request,
      outcome: null, // TicketOutcome in canonical JSON once ended
      waiters: new Set(),
      polls: 0,
      openPolls: 0,
      maxOpenPolls: 0,
      heldAtEnd: false, // the outcome went out on a long poll held when it ended
      gone: null, // {code, message}: the polls answer this error
      cancelReason: null,
      made: null, // gives the result an approval without one ends it with
      notes: {}, // what the maker of the result noted, shown by the tickets control
    };
    state.tickets.set(ticket.name, ticket);
    return ticket;
  }

  // Answers every call held on the ticket.
  function wake(ticket) {
    for (const done of ticket.waiters) done();
    ticket.waiters.clear();
  }

  function end(ticket, outcome) {
    ticket.outcome = outcome;
    wake(ticket);
  }

  // Resolves when the ticket ends, after `ms` (null: never), or when the
  // call is abandoned.
  function waitForEnd(ticket, ms, signal) {
    if (ticket.outcome || ms === 0) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        clearTimeout(timer);
        ticket.waiters.delete(done);
        signal?.removeEventListener("abort", done);
        resolve();
      };
      const timer = ms === null ? undefined : setTimeout(done, ms);
      ticket.waiters.add(done);
      signal?.addEventListener("abort", done);
    });
  }

  function ticketOf(req) {
    const ticket = state.tickets.get(ticketName(req.base?.ticketId ?? new Uint8Array(0)));
    if (!ticket) throw new ConnectError("no such ticket", Code.NotFound);
    return ticket;
  }

  const pollAnswer = (ticket) => (ticket.outcome ? { outcome: ticket.outcome } : {});
  const answerAs = (schema, json) => fromJson(schema, json, { registry: fake.registry });

  // Ending a ticket: each action gives the ticket's outcome from the body.
  const ticketActions = {
    approve: async (ticket, body) => {
      const seal = body.seal ?? "ok";
      if (!(seal in kSeals)) throw badRequest(`unknown seal ${JSON.stringify(seal)}`);
      let result = body.result ?? await ticket.made?.(ticket.notes);
      if (seal === "empty") result = {};
      state.misSeal = kSeals[seal];
      try {
        return await endOf(ticket.method, result, ticket.request);
      } finally {
        state.misSeal = null;
      }
    },
    unknown: () => ({ status: {} }),
    deny: (_t, body) => ({ status: { denied: body.reason ? { reason: body.reason } : {} } }),
    expire: () => ({ status: { expired: {} } }),
    "release-expire": () => ({ status: { releaseExpired: {} } }),
    fail: (_t, body) => ({ status: { failed: body.reason ? { reason: body.reason } : {} } }),
  };

  fake.control("POST", "/tickets/:id/:action", async (body, params) => {
    const ticket = state.tickets.get(params.id);
    if (!ticket) throw { status: 404, message: `no ticket ${params.id}` };
    if (params.action === "forget") {
      state.tickets.delete(ticket.name);
      end(ticket, ticket.outcome);
      return {};
    }
    if (params.action === "gone") {
      codeOfName(body?.code ?? "not_found");
      ticket.gone = { code: body?.code ?? "not_found", message: body?.message ?? "" };
      // A held poll answers the error now, as the following polls do.
      wake(ticket);
      return {};
    }
    const action = ticketActions[params.action];
    if (!action) throw { status: 404, message: `no ticket action ${params.action}` };
    if (ticket.outcome) throw { status: 409, message: `ticket ${ticket.name} already ended` };
    const outcome = await action(ticket, body ?? {});
    // Checked against the schema before the ticket ends.
    answerAs(fake.registry.getMessage(`${kPackage}.TicketOutcome`), outcome);
    end(ticket, outcome);
    return { outcome };
  });

  fake.control("GET", "/tickets/:id", async (_body, params) => {
    const ticket = state.tickets.get(params.id);
    if (!ticket) throw { status: 404, message: `no ticket ${params.id}` };
    return {
      name: ticket.name, flow_id: ticket.flowId, method: ticket.method.name,
      state: ticket.outcome ? "ended" : "pending", outcome: ticket.outcome,
      polls: ticket.polls, open_long_polls: ticket.openPolls,
      max_open_long_polls: ticket.maxOpenPolls,
      held_at_end: ticket.heldAtEnd, cancel_reason: ticket.cancelReason,
      ...ticket.notes,
    };
  });

  // --- records: the seeded gating of releases ---

  const threshold = () => fake.registry.getMessage("quellora.enclaveservices.threshold.v2.ReleaseResult");
  // The release result of a record: its secret as JSON text (a text as it
  // is) in a threshold ReleaseResult.
  function secretResult(release) {
    const secret = release.node.secret;
    const text = typeof secret === "string" ? secret : JSON.stringify(secret ?? {});
    const bytes = toBinary(threshold(), create(threshold(), {
      value: new TextEncoder().encode(text), revision: 1,
    }));
    return { clearValue: b64(bytes) };
  }
  const gatedOf = (release) => {
    const key = `${release.vaultId}/${release.path}`;
    if (state.gated.has(key)) return state.gated.get(key);
    return !release.path.startsWith("open/");
  };

  // Canonical JSON of a message as its wire bytes (base64), or a 400.
  function wireOf(typeName, json) {
    const schema = fake.registry.getMessage(typeName);
    if (!schema) throw badRequest(`no message ${typeName} in the schema`);
    try {
      return b64(toBinary(schema, fromJson(schema, json, { registry: fake.registry })));
    } catch (e) {
      throw badRequest(`the JSON does not read as ${typeName}: ${e.message}`);
    }
  }

  fake.control("POST", "/records", async (body) => {
    const [vaultId, ...labels] = String(body?.path ?? "").split("/").filter((l) => l !== "");
    if (!vaultId || labels.length === 0) throw badRequest("records needs path <vault id>/<folder>/.../<name>");
    const release = fake.vaultRecords.put(vaultId, labels, body.kind, body.value);
    if (body.gated !== undefined) state.gated.set(`${release.vaultId}/${release.path}`, !!body.gated);
    const node = release.node;
    if (body.params !== undefined) {
      const typeName = body.params_type ?? kParamsOfKind[node.kind];
      if (!typeName) throw badRequest(`no params message for the kind ${node.kind}: name one with params_type`);
      node.paramsB64 = wireOf(typeName, body.params);
      node.paramsJSON = body.params;
    }
    if (body.params_b64 !== undefined) {
      node.paramsB64 = body.params_b64;
      delete node.paramsJSON;
    }
    if (body.materials !== undefined) {
      const binding = fake.registry.getMessage("quellora.issuance.v1.MaterialBinding");
      try {
        for (const m of body.materials) fromJson(binding, m, { registry: fake.registry });
        node.materials = body.materials;
      } catch (e) {
        throw badRequest(`materials do not read as MaterialBinding: ${e.message}`);
      }
    }
    if (body.team_signatures !== undefined) node.teamSignatures = Number(body.team_signatures);
    if (body.description !== undefined) node.description = body.description;
    if (body.access !== undefined) node.access = body.access;
    if (body.created !== undefined) node.created = body.created;
    if (body.modified !== undefined) node.modified = body.modified;
    if (body.attested !== undefined) node.attested = !!body.attested;
    if (body.issuance_kind !== undefined) node.issuanceKind = body.issuance_kind;
    if (body.issuance_b64 !== undefined) node.issuanceB64 = body.issuance_b64;
    return { id: node.id, path: release.path, gated: gatedOf(release), revision: node.revision ?? 1 };
  });

  // The recipient a request names, for the call log.
  function logRecipient(ctx, request) {
    const named = request?.base?.options?.envelopeRecipient ?? request?.base?.envelopeRecipient;
    if (!named) return;
    const kind = named.publicKeyset ? "public_keyset" : named.recipientDevice ? "recipient_device" : "none";
    const set = named.publicKeyset ?? named.recipientDevice?.recipientHkswdk;
    fake.callOf(ctx).recipient = {
      kind,
      key_id: set?.hybridKeySet ? b64(sha3_512(fromB64(set.hybridKeySet))) : "",
      identity: named.recipientDevice?.identity ?? "",
    };
  }

  // --- answers without a script: the seed decides ---

  const useResult = (bytes) => ({ clearValue: b64(bytes) });

  // The record a request works on: the first text of its base (or id of its
  // secret_refs) that names a record of its vault.
  function recordOf(request) {
    const base = request?.base ?? {};
    const vaultId = base.vaultId ?? "";
    const ids = [...(base.secretRefs ?? []).map((r) => r.id), ...(base.walletIds ?? []),
                 ...Object.values(base)];
    for (const id of ids) {
      if (typeof id !== "string") continue;
      const record = fake.vaultRecords.byId(vaultId, id);
      if (record) return record;
    }
    return null;
  }

  // The script of a call that has none, with `made` giving its result.
  function seeded(method, request, ctx) {
    const member = kOutcomeMember[outcomeOf(method)?.typeName];
    const base = request?.base ?? {};
    if (member === "createResult" && base.common) {
      // The record to make: its parent's path and its name.
      const vaultId = base.vaultId ?? "";
      const parentId = base.common.requestedParentNodeId ?? "";
      const parent = fake.vaultRecords.labelsOf(vaultId, parentId);
      if (!parent) throw new ConnectError("no such folder in this vault", Code.NotFound);
      let kind = kTypedCreateKinds[method.name];
      if (method.name === "Create") {
        kind = kCreateKinds[base.function ?? ""];
        if (!kind) {
          throw new ConnectError(`${base.function ?? ""} is no create function`, Code.InvalidArgument);
        }
      }
      const name = base.common.name ?? "";
      if (fake.vaultRecords.taken(vaultId, parentId, name)) {
        throw new ConnectError(`the folder already holds ${JSON.stringify(name)}`, Code.AlreadyExists);
      }
      const labels = [...parent, name];
      const path = labels.join("/");
      // The params the record keeps: the generic create's bytes, or a typed
      // create's params message.
      let paramsB64;
      let paramsJSON;
      if (typeof base.params === "string") {
        paramsB64 = base.params;
      } else if (base.params && typeof base.params === "object") {
        const field = method.input.fields.find((f) => f.name === "base")?.message
          ?.fields.find((f) => f.name === "params");
        if (field?.message) {
          paramsJSON = base.params;
          paramsB64 = wireOf(field.message.typeName, base.params);
        }
      }
      const maker = makersOf(fake).get(method.name);
      const made = async (note) => {
        const at = new Date();
        const record = fake.vaultRecords.put(vaultId, labels, kind, undefined);
        const node = record.node;
        if (maker?.make) {
          try {
            const out = (await maker.make(request, null, at, note ?? {})) ?? {};
            if (out.kind !== undefined) node.kind = out.kind;
            if (out.materials !== undefined) node.materials = out.materials;
            if (out.params !== undefined) {
              const typeName = kParamsOfKind[node.kind];
              paramsJSON = out.params;
              paramsB64 = wireOf(typeName, out.params);
            }
            if (out.paramsB64 !== undefined) paramsB64 = out.paramsB64;
            if (out.material !== undefined) node.material = out.material;
            // The maker learns the id of the record it made.
            out.bind?.(node.id);
          } catch (e) {
            fake.vaultRecords.remove(vaultId, node.id);
            throw e;
          }
        }
        node.revision = 1;
        node.created = new Date().toISOString();
        node.modified = node.created;
        node.presented = base.presentedSecretIds ?? [];
        if (paramsB64 !== undefined) node.paramsB64 = paramsB64;
        if (paramsJSON !== undefined) node.paramsJSON = paramsJSON;
        // A module's create hook completes the record (kind, materials, params).
        await maker?.create?.(node, request);
        return { secretId: node.id, revision: 1 };
      };
      return { script: gatedOf({ vaultId, path }) ? "ticket" : "result", made };
    }
    const record = recordOf(request);
    if (!record) throw new ConnectError(`no such record in this vault for ${method.name}`, Code.NotFound);
    // Bytes set by POST output stand in for the maker's.
    const maker = state.outputs.has(method.name) ? undefined : makersOf(fake).get(method.name);
    let made;
    // The call's log entry gets the plaintext a use releases.
    const entry = fake.callOf(ctx);
    if (maker?.make) {
      made = async (note) => {
        const out = await maker.make(request, record, new Date(), note ?? {});
        if (member === "releaseResult") {
          const plain = out ?? new Uint8Array(0);
          if (entry) entry.output_b64 = b64(plain);
          return useResult(plain);
        }
        return out ?? { secretId: record.node.id, revision: 2 };
      };
    } else if (member === "deleteResult") {
      made = () => {
        fake.vaultRecords.remove(record.vaultId, record.node.id);
        return { secretId: record.node.id };
      };
    } else if (member === "createResult") {
      made = () => ({ secretId: record.node.id, revision: 2 });
    } else if (method.name === "ReleaseSecret") {
      made = () => secretResult(record);
    } else {
      // The bytes POST output set, else what a module's release hook makes,
      // else a made-up text.
      made = async () => {
        const plain = state.outputs.get(method.name) ??
          (maker?.release ? await maker.release(request, record)
                          : new TextEncoder().encode(`${method.name} output`));
        if (entry) entry.output_b64 = b64(plain);
        return useResult(plain);
      };
    }
    return { script: gatedOf(record) ? "ticket" : "result", made };
  }

  fake.control("POST", "/output", async (body) => {
    const method = methodOf(body?.procedure);
    if (kOutcomeMember[outcomeOf(method)?.typeName] !== "releaseResult") {
      throw badRequest(`${method.name} releases no output`);
    }
    state.outputs.set(method.name, fromB64(body.output));
    return {};
  });

  // A recipient device must be signed by the identity it carries: its
  // hybrid signature (P-256 and ML-DSA-87 under the hybrid signature rules)
  // over "quellora.orgtrust/recipient-keyset/v1" and the set's bytes. The
  // call log gets the signer's identity sum (base64) and, when the device
  // carries a bundle, how it checks against the anchor of the vault's org.
  function checkRecipient(ctx, req) {
    const named = req?.base?.options?.envelopeRecipient ?? req?.base?.envelopeRecipient;
    if (named?.union?.case !== "recipientDevice") return;
    const device = named.union.value;
    const logged = fake.callOf(ctx).recipient;
    let sum;
    try {
      sum = kit.checkRecipientDevice(device);
    } catch (e) {
      logged.signature = e.message;
      throw new ConnectError("the recipient device's signature does not verify", Code.PermissionDenied);
    }
    logged.signature = "ok";
    logged.identity_sum = b64(sum);
    if (!device.bundle) return;
    logged.bundle_steps = device.bundle.steps.length;
    const vaultId = req.base?.vaultId ?? "";
    const org = (fake.seed.orgs ?? []).find((o) => (o.vaults ?? []).includes(vaultId));
    const anchor = org ? fake.orgTrust?.anchorOf(org.id) : null;
    if (!anchor) {
      logged.bundle = "the vault's org has no anchor";
      return;
    }
    try {
      const { userId } = kit.verifyBundle(anchor, kit.stepsFromBundle(device.bundle), sum);
      logged.bundle = "ok";
      logged.bundle_user = userId;
    } catch (e) {
      logged.bundle = e.message;
    }
  }

  // --- scripts ---

  fake.control("POST", "/script", async (body) => {
    const method = methodOf(body.procedure);
    if (!scriptable(method)) throw badRequest(`${method.name} answers no outcome to script`);
    if (!kScripts.has(body.script)) throw badRequest(`unknown script ${JSON.stringify(body.script)}`);
    if (body.script === "error") codeOfName(body.code ?? "unknown");
    if (body.script === "result") {
      // The result must read as the outcome's result type.
      const result = outcomeOf(method).fields.find((f) => f.name === "result").message;
      try {
        answerAs(result, body.result ?? {});
      } catch (e) {
        throw badRequest(`the result does not read as ${result.typeName}: ${e.message}`);
      }
    }
    const old = state.httpFaults.get(method.name);
    if (old) old.count = 0;
    state.httpFaults.delete(method.name);
    if (body.script === "http") {
      // A bare HTTP answer never reaches the Connect handler: the core's
      // fault path answers it for as long as the script stands.
      const fault = {
        path: `/${kService}/${method.name}`, count: Number.MAX_SAFE_INTEGER, skip: 0,
        status: body.status ?? 500, body: body.body ?? "", content_type: body.content_type,
      };
      fake.faults.push(fault);
      state.httpFaults.set(method.name, fault);
    }
    state.scripts.set(method.name, body);
    return {};
  });

  fake.control("POST", "/mis-seal", async (body) => {
    if (!kMisSeals.has(body.mode)) throw badRequest(`unknown mis-seal ${JSON.stringify(body.mode)}`);
    state.misSeal = body.mode;
    return {};
  });

  const setHold = async (body) => {
    const ms = Number(body.hold_ms);
    if (!Number.isFinite(ms) || ms < 0) throw badRequest("poll needs hold_ms, a count of milliseconds");
    state.holdMs = ms;
    return {};
  };
  fake.control("POST", "/poll", setHold);
  fake.control("POST", "/ticket-ids", async (body) => {
    const n = Number(body.bytes);
    if (!Number.isInteger(n) || n < 1 || n > 4096) throw badRequest("ticket-ids needs bytes, from 1 to 4096");
    state.idBytes = n;
    return {};
  });
  fake.control("POST", "/hold", setHold);

  // --- procedures ---

  const impl = {};
  for (const method of service.methods) {
    if (!scriptable(method)) continue;
    impl[method.name] = async (req, ctx) => {
      const request = toJson(method.input, req, { registry: fake.registry });
      logRecipient(ctx, request);
      checkRecipient(ctx, req);
      // A module's log hook adds members to the call's log entry.
      const logged = makersOf(fake).get(method.name)?.log?.(request);
      if (logged) Object.assign(fake.callOf(ctx), logged);
      const script = state.scripts.get(method.name) ?? seeded(method, request, ctx);
      // The maker's check comes after the seed found the record (or the
      // parent folder) the call works on.
      const check = makersOf(fake).get(method.name)?.check;
      if (check && !state.scripts.has(method.name) && !state.outputs.has(method.name)) {
        await check(request, recordOf(request), fake.callOf(ctx));
      }
      switch (script.script) {
        case "error":
          throw new ConnectError(script.message ?? "", codeOfName(script.code ?? "unknown"));
        case "neither":
          return answerAs(method.output, { outcome: { ticket: {} } });
        case "ticket": {
          const ticket = newTicket(method, request);
          ticket.made = script.made ?? null;
          fake.callOf(ctx).ticket = ticket.name;
          return answerAs(method.output, {
            outcome: { ticket: { ticketId: b64(ticket.id), flowId: ticket.flowId } },
          });
        }
        default: {
          const [value] = Object.values(
            await endOf(method, script.result ?? await script.made?.(fake.callOf(ctx)), request));
          return answerAs(method.output, { outcome: { result: value } });
        }
      }
    };
  }

  impl.PollTicket = async (req, ctx) => {
    const ticket = ticketOf(req);
    ticket.polls += 1;
    if (ticket.gone) throw new ConnectError(ticket.gone.message, codeOfName(ticket.gone.code));
    if (!req.noBlock) {
      const pending = !ticket.outcome;
      ticket.openPolls += 1;
      ticket.maxOpenPolls = Math.max(ticket.maxOpenPolls, ticket.openPolls);
      try {
        await waitForEnd(ticket, state.holdMs, ctx.signal);
      } finally {
        ticket.openPolls -= 1;
      }
      if (pending && ticket.outcome && !ctx.signal?.aborted) ticket.heldAtEnd = true;
      if (ticket.gone) throw new ConnectError(ticket.gone.message, codeOfName(ticket.gone.code));
    }
    if (!state.tickets.has(ticket.name)) throw new ConnectError("no such ticket", Code.NotFound);
    return answerAs(service.methods.find((m) => m.name === "PollTicket").output, pollAnswer(ticket));
  };

  impl.WatchTicket = async function* (req, ctx) {
    const ticket = ticketOf(req);
    await waitForEnd(ticket, null, ctx.signal);
    if (!state.tickets.has(ticket.name)) throw new ConnectError("no such ticket", Code.NotFound);
    if (!ticket.outcome) return;
    yield answerAs(service.methods.find((m) => m.name === "WatchTicket").output, pollAnswer(ticket));
  };

  impl.Cancel = async (req, ctx) => {
    const ticket = ticketOf(req);
    fake.callOf(ctx).reason = req.base?.reason ?? "";
    ticket.cancelReason = req.base?.reason ?? "";
    if (!ticket.outcome) {
      end(ticket, { status: { cancelled: { cancelledAt: new Date().toISOString() } } });
    }
    return {};
  };

  fake.service(kService, impl);
}
