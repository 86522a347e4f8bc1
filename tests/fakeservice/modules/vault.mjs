// Organisations, the vault catalogue and the vault browse service over an
// in-memory model built from the seed (`orgs` and `vaults` of seed.json, or
// what POST /_control/vault/seed gives).
//
// Listings are paged when a page size is set for their procedure; cursors
// are bytes that are not UTF-8 (ff 00, then the offset in ASCII digits), so
// that a client must echo them byte for byte.
import { fromJson, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

const ORG = "quellora.orgsvc.v1.OrgService";
const CATALOG = "quellora.vaultcatalog.v1.VaultCatalogService";
const BROWSE = "quellora.vaultbrowse.v1.VaultBrowseService";

const LOST_FOUND = "lost+found";

// The schema's registry, for enum numbers and the records' issuances.
let registry;

// The number of an enum word of the seed ("threshold" in CustodyClass).
function enumNumber(enumName, prefix, word) {
  const name = `${prefix}${String(word).toUpperCase().replaceAll("-", "_")}`;
  const value = registry.getEnum(enumName).values.find((v) => v.name === name);
  if (!value) throw { status: 400, message: `${word} is no ${enumName}` };
  return value.number;
}
const tierNumber = (word) => enumNumber("quellora.authz.v1.Tier", "TIER_", word);
const custodyNumber = (word) =>
  enumNumber("quellora.vaulttypes.v1.CustodyClass", "CUSTODY_CLASS_", word);
const statusNumber = (word) =>
  enumNumber("quellora.vaulttypes.v1.VaultStatus", "VAULT_STATUS_", word);
// An RFC 3339 text of the seed as a Timestamp.
function stamp(text) {
  const ms = Date.parse(text);
  if (Number.isNaN(ms)) throw { status: 400, message: `${text} is no RFC 3339 time` };
  const seconds = Math.floor(ms / 1000);
  return { seconds: BigInt(seconds), nanos: (ms - seconds * 1000) * 1e6 };
}
const b64 = (bytes) => Buffer.from(bytes ?? []).toString("base64");

function fail(code, message) {
  throw new ConnectError(message, code);
}

// ---------------------------------------------------------------------------
// The model.

// { orgs: [{id, name, members, groups, vaults: [vault id], shared:
//   [{vault_id, node_id}]}], vaults: Map id -> vault }, where a vault is
// { id, label, rootId, nodes: Map id -> node, grants: [], defaults: {} } and
// a node { id, label, dir, parent, kind, starred, lostFound, cut, secret }.
let model;
let pageSizes = {};
let counter = 0;

function freshId(prefix) {
  counter += 1;
  return `${prefix}${counter}`;
}

function buildVault(seed) {
  const vault = {
    id: seed.vault_id,
    label: seed.label ?? "",
    rootId: seed.root_node_id ?? freshId("root"),
    nodes: new Map(),
    grants: [],
    defaults: {},
    custody: seed.custody,
    status: seed.status,
    access: seed.access ?? null,
    canSetDefaultFolders: !!seed.can_set_default_folders,
  };
  vault.nodes.set(vault.rootId, {
    id: vault.rootId, label: "", dir: true, parent: null, root: true,
  });
  const add = (entries, parent) => {
    for (const entry of entries ?? []) {
      const dir = entry.is_dir ?? (entry.children !== undefined || !entry.kind);
      const node = {
        id: entry.node_id ?? freshId(dir ? "f" : "r"),
        label: entry.label,
        dir,
        parent,
        kind: entry.kind ?? "",
        starred: !!entry.starred,
        lostFound: !!entry.is_lost_found || (parent === vault.rootId &&
                                             entry.label === LOST_FOUND),
        cut: !!entry.cut,
        secret: entry.secret,
        description: entry.description ?? "",
        revision: entry.revision ?? 1,
        created: entry.created,
        modified: entry.modified,
        access: entry.access ?? null,
      };
      vault.nodes.set(node.id, node);
      add(entry.children, node.id);
    }
  };
  add(seed.tree, vault.rootId);
  for (const grant of seed.grants ?? []) {
    vault.grants.push({
      nodeId: grant.node_id ?? vault.rootId,
      granteeId: grant.grantee_id,
      tier: grant.tier ?? 1,
      grantedBy: grant.granted_by ?? "",
      createdAt: grant.created_at,
      updatedAt: grant.updated_at,
    });
  }
  return vault;
}

function load(seed) {
  counter = 0;
  model = {
    orgs: (seed?.orgs ?? []).map((org) => ({
      id: org.id,
      name: org.name ?? "",
      members: org.members ?? [],
      groups: org.groups ?? [],
      vaults: org.vaults ?? [],
      shared: org.shared ?? [],
    })),
    vaults: new Map(),
  };
  for (const vault of seed?.vaults ?? []) {
    model.vaults.set(vault.vault_id, buildVault(vault));
  }
}

function orgOf(id) {
  const org = model.orgs.find((o) => o.id === id);
  if (!org) fail(Code.NotFound, `no organization ${id}`);
  return org;
}

function vaultOf(id) {
  const vault = model.vaults.get(id);
  if (!vault) fail(Code.NotFound, `vault ${JSON.stringify(id)} does not exist here`);
  return vault;
}

function nodeOf(vault, id) {
  const node = vault.nodes.get(id);
  if (!node) fail(Code.NotFound, `no node ${id} in vault ${vault.id}`);
  return node;
}

function childrenOf(vault, id) {
  return [...vault.nodes.values()].filter((n) => n.parent === id);
}

// The labels from the root to the node; for a node below a cut folder only
// those below the cut, and truncated.
function pathOf(vault, node) {
  const labels = [];
  let truncated = false;
  for (let n = node; n && !n.root; n = vault.nodes.get(n.parent)) {
    if (n !== node && n.cut) {
      truncated = true;
      break;
    }
    labels.unshift(n.label);
  }
  return { labels, truncated };
}

// The caller's tier on a node: the node's own, else its vault's, else none.
function accessOf(vault, node) {
  const word = node?.access ?? vault?.access ?? null;
  return word ? { effectiveTier: tierNumber(word) } : undefined;
}

function wireNode(node, vault) {
  const out = {
    nodeId: node.id,
    label: node.label,
    isDir: node.dir,
    isLostFound: !!node.lostFound,
    starred: !!node.starred,
  };
  if (!node.dir) {
    out.record = { kind: node.kind, name: node.label, description: node.description ?? "",
                   revision: node.revision ?? 1 };
    if (node.created) out.record.createdAt = stamp(node.created);
    if (node.modified) out.record.modifiedAt = stamp(node.modified);
  }
  const access = accessOf(vault, node);
  if (access) out.access = access;
  return out;
}

// A record's Attested as the service answers it: the serialized Issuance
// (its kind, id, name, materials and params) and made-up team signatures.
function attestedOf(node) {
  let issuance;
  if (node.issuanceB64 !== undefined) {
    issuance = new Uint8Array(Buffer.from(node.issuanceB64, "base64"));
  } else {
    const schema = registry.getMessage("quellora.issuance.v1.Issuance");
    const message = fromJson(schema, {
      resource: {
        kind: node.issuanceKind ?? node.kind,
        recordId: b64(new TextEncoder().encode(node.id)),
        baseResourceAttributes: { name: node.label, description: node.description ?? "",
                                  revision: node.revision ?? 1 },
      },
      use: { materials: node.materials ?? [] },
      params: node.paramsB64 ?? "",
    }, { registry });
    issuance = toBinary(schema, message);
  }
  const signatures = [];
  for (let i = 0; i < (node.teamSignatures ?? 0); i += 1) {
    signatures.push({ teamId: new Uint8Array([i + 1]) });
  }
  return { issuance, teamSignatures: signatures };
}

// The node a locator names: none is the root, a parent_node_id that node,
// a label path the node the labels walk to from the root.
function locate(vault, locator) {
  const which = locator?.union;
  if (!which || which.case === undefined) return nodeOf(vault, vault.rootId);
  if (which.case === "parentNodeId") return nodeOf(vault, which.value);
  let node = nodeOf(vault, vault.rootId);
  for (const label of which.value.segments) {
    const matches = childrenOf(vault, node.id).filter((c) => c.label === label);
    if (matches.length === 0) {
      fail(Code.NotFound, `no ${JSON.stringify(label)} under ${node.label || "the root"}`);
    }
    if (matches.length > 1) {
      fail(Code.FailedPrecondition, `${matches.length} nodes are labeled ${JSON.stringify(label)}`);
    }
    node = matches[0];
  }
  return node;
}

function lostFound(vault) {
  let node = childrenOf(vault, vault.rootId).find((n) => n.lostFound);
  if (!node) {
    node = { id: freshId("lf"), label: LOST_FOUND, dir: true, parent: vault.rootId, lostFound: true };
    vault.nodes.set(node.id, node);
  }
  return node;
}

// ---------------------------------------------------------------------------
// Paging.

function cursorBytes(offset) {
  return new Uint8Array([0xff, 0x00, ...new TextEncoder().encode(String(offset))]);
}

function offsetOf(page) {
  const which = page?.directionOrCursor?.union;
  if (!which || which.case !== "cursor") return 0;
  const bytes = which.value;
  if (bytes.length < 3 || bytes[0] !== 0xff || bytes[1] !== 0x00) {
    fail(Code.InvalidArgument, "this cursor is not one of ours");
  }
  const offset = Number(new TextDecoder().decode(bytes.subarray(2)));
  if (!Number.isInteger(offset) || offset < 0) {
    fail(Code.InvalidArgument, "this cursor is not one of ours");
  }
  return offset;
}

// One page of `items` for `procedure`: {items, nextCursor}.
function pageOf(procedure, items, page) {
  const size = pageSizes[procedure] ?? 0;
  const offset = offsetOf(page);
  if (!size) return { items: items.slice(offset), nextCursor: new Uint8Array() };
  const end = offset + size;
  return {
    items: items.slice(offset, end),
    nextCursor: end < items.length ? cursorBytes(end) : new Uint8Array(),
  };
}

// ---------------------------------------------------------------------------
// The tree as the control shows it.

function treeOf(vault) {
  const show = (node) => {
    const out = { node_id: node.id, label: node.label, is_dir: node.dir };
    if (node.lostFound) out.is_lost_found = true;
    if (node.starred) out.starred = true;
    if (!node.dir) {
      out.kind = node.kind;
      out.revision = node.revision ?? 1;
      out.description = node.description ?? "";
      if (node.created) out.created = node.created;
      if (node.modified) out.modified = node.modified;
      out.presented = node.presented ?? [];
      if (node.paramsJSON !== undefined) out.params = node.paramsJSON;
      else if (node.paramsB64) out.params_b64 = node.paramsB64;
    }
    if (node.dir) out.children = childrenOf(vault, node.id).map(show);
    return out;
  };
  return {
    vault_id: vault.id,
    label: vault.label,
    root_node_id: vault.rootId,
    tree: childrenOf(vault, vault.rootId).map(show),
    grants: vault.grants.map((g) => ({ node_id: g.nodeId, grantee_id: g.granteeId, tier: g.tier,
                                       granted_by: g.grantedBy ?? "" })),
    default_folders: vault.defaults,
  };
}

// ---------------------------------------------------------------------------

export function register(fake) {
  registry = fake.registry;
  load(fake.seed);
  fake.onReset(() => {
    pageSizes = {};
    load(fake.seed);
  });

  // The organisations a caller sees; every one until callers are told apart.
  const visibleOrgs = (_ctx) => model.orgs;

  fake.service(ORG, {
    ListOrganizations: async (_req, ctx) => ({
      organizations: visibleOrgs(ctx).map((o) => ({ id: o.id, name: o.name })),
    }),
    ListMembers: async (req) => {
      const org = orgOf(req.base?.organizationId ?? "");
      const page = pageOf("ListMembers", org.members, req.base?.page);
      return {
        members: page.items.map((m) => ({ userId: m.user_id, email: m.email })),
        nextCursor: page.nextCursor,
      };
    },
    ListGroups: async (req) => {
      const org = orgOf(req.orgQor);
      const page = pageOf("ListGroups", org.groups, req.page);
      return {
        groups: page.items.map((g) => ({ groupQor: g.group_qor, name: g.name })),
        nextCursor: page.nextCursor,
      };
    },
    GetMembersByEmail: async (req) => {
      const org = orgOf(req.base?.organizationId ?? "");
      return {
        results: (req.base?.emails ?? []).map((email) => ({
          email,
          members: org.members
            .filter((m) => (m.email ?? "").toLowerCase() === email.toLowerCase())
            .map((m) => ({ userId: m.user_id, email: m.email })),
        })),
      };
    },
  });

  const starredOf = (org) => {
    const out = [];
    for (const id of org.vaults) {
      const vault = model.vaults.get(id);
      if (!vault) continue;
      for (const node of vault.nodes.values()) {
        if (!node.starred) continue;
        const { labels, truncated } = pathOf(vault, node);
        out.push({ vaultId: vault.id, node: wireNode(node, vault), labelPath: labels, pathTruncated: truncated });
      }
    }
    return out;
  };

  fake.service(CATALOG, {
    ListVaults: async (req) => {
      const org = orgOf(req.base?.orgQor ?? "");
      const summaries = org.vaults
        .map((id) => model.vaults.get(id))
        .filter(Boolean)
        .map((v) => {
          const summary = { vaultId: v.id, label: v.label };
          if (v.custody) summary.custodyClass = custodyNumber(v.custody);
          if (v.status) summary.status = statusNumber(v.status);
          if (v.access) summary.access = { effectiveTier: tierNumber(v.access) };
          return summary;
        });
      const page = pageOf("ListVaults", summaries, req.base?.page);
      return { vaults: page.items, nextCursor: page.nextCursor };
    },
    ListSharedWithMe: async (req) => {
      const org = orgOf(req.base?.orgQor ?? "");
      const shared = org.shared.map((s) => {
        const vault = model.vaults.get(s.vault_id);
        const node = vault?.nodes.get(s.node_id);
        return {
          vaultId: s.vault_id,
          vaultLabel: vault?.label ?? "",
          node: node ? wireNode(node, vault) : { nodeId: s.node_id ?? "" },
        };
      });
      const page = pageOf("ListSharedWithMe", shared, req.base?.page);
      return { sharedNodes: page.items, nextCursor: page.nextCursor };
    },
    ListStarredNodes: async (req) => {
      const org = orgOf(req.base?.orgQor ?? "");
      const page = pageOf("ListStarredNodes", starredOf(org), req.base?.page);
      return { nodes: page.items, nextCursor: page.nextCursor };
    },
  });

  // The browse service's own sharing listings are not for this client.
  const unexpected = (name) => async (_req, ctx) => {
    const call = fake.callOf(ctx);
    if (call) call.unexpected = true;
    fake.record({ unexpected: `${BROWSE}/${name}` });
    fail(Code.FailedPrecondition, `${name} of the browse service is not for this client: ask the vault catalog`);
  };

  fake.service(BROWSE, {
    DescribeVault: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const out = { vaultId: vault.id, label: vault.label, rootNodeId: vault.rootId,
                    canSetDefaultFolders: vault.canSetDefaultFolders };
      if (vault.custody) out.custodyClass = custodyNumber(vault.custody);
      if (vault.status) out.status = statusNumber(vault.status);
      if (vault.access) out.access = { effectiveTier: tierNumber(vault.access) };
      // In category order; each path from the root's child down to the folder.
      out.categoryFolders = Object.keys(vault.defaults)
        .map(Number).sort((a, b) => a - b)
        .map((category) => {
          const path = [];
          for (let n = vault.nodes.get(vault.defaults[category]); n && !n.root;
               n = vault.nodes.get(n.parent)) {
            path.unshift(wireNode(n, vault));
          }
          return { category, defaultPath: path };
        });
      return out;
    },
    GetNode: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = locate(vault, req.base?.locator);
      const { labels, truncated } = pathOf(vault, node);
      return { node: wireNode(node, vault), labelPath: labels, pathTruncated: truncated };
    },
    ListNodes: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const folder = locate(vault, req.base?.locator);
      if (!folder.dir) fail(Code.FailedPrecondition, `${folder.label} is not a folder`);
      const page = pageOf("ListNodes", childrenOf(vault, folder.id).map((n) => wireNode(n, vault)), req.base?.page);
      const { labels, truncated } = pathOf(vault, folder);
      return {
        resolvedNodeId: folder.id,
        children: page.items,
        labelPath: labels,
        pathTruncated: truncated,
        nextCursor: page.nextCursor,
      };
    },
    GetRecord: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = nodeOf(vault, req.base?.nodeId ?? "");
      if (node.dir) fail(Code.FailedPrecondition, `${node.id} is a folder`);
      const out = { revision: node.revision ?? 1 };
      if (node.attested !== false) out.attested = attestedOf(node);
      if (node.created) out.createdAt = stamp(node.created);
      if (node.modified) out.updatedAt = stamp(node.modified);
      const access = accessOf(vault, node);
      if (access) out.access = access;
      return out;
    },
    ListGrants: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const nodeId = req.base?.nodeId ?? "";
      nodeOf(vault, nodeId);
      const grants = vault.grants
        .filter((g) => g.nodeId === nodeId)
        .map((g) => {
          const out = { nodeId: g.nodeId, granteeId: g.granteeId, tier: g.tier };
          if (g.grantedBy) out.grantedBy = g.grantedBy;
          if (g.createdAt) out.createdAt = stamp(g.createdAt);
          if (g.updatedAt) out.updatedAt = stamp(g.updatedAt);
          return out;
        });
      const page = pageOf("ListGrants", grants, req.base?.pageParams);
      return { grants: page.items, nextCursor: page.nextCursor };
    },
    ListSharedWithMe: unexpected("ListSharedWithMe"),
    ListStarredNodes: unexpected("ListStarredNodes"),

    CreateFolder: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const parent = locate(vault, req.base?.locator);
      if (!parent.dir) fail(Code.FailedPrecondition, `${parent.label} is not a folder`);
      const label = req.base?.label ?? "";
      if (!label) fail(Code.InvalidArgument, "a folder needs a label");
      const node = { id: freshId("f"), label, dir: true, parent: parent.id };
      vault.nodes.set(node.id, node);
      return { nodeId: node.id, parentNodeId: parent.id };
    },
    DeleteFolder: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const folder = locate(vault, req.base?.locator);
      if (folder.root || folder.lostFound) {
        fail(Code.FailedPrecondition, "this folder cannot be deleted");
      }
      if (!folder.dir) fail(Code.FailedPrecondition, `${folder.label} is not a folder`);
      const lf = lostFound(vault);
      const moved = childrenOf(vault, folder.id);
      for (const child of moved) child.parent = lf.id;
      vault.nodes.delete(folder.id);
      vault.grants = vault.grants.filter((g) => g.nodeId !== folder.id);
      return { reparentedChildCount: moved.length, lostFoundNodeId: lf.id };
    },
    MoveNode: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = nodeOf(vault, req.base?.nodeId ?? "");
      const dest = locate(vault, req.base?.locator);
      if (!dest.dir) fail(Code.FailedPrecondition, `${dest.label} is not a folder`);
      for (let n = dest; n; n = vault.nodes.get(n.parent)) {
        if (n.id === node.id) fail(Code.FailedPrecondition, "a folder cannot move into itself or below it");
      }
      node.parent = dest.id;
      return { parentNodeId: dest.id };
    },
    RenameNode: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = nodeOf(vault, req.base?.nodeId ?? "");
      if (!req.base?.newLabel) fail(Code.InvalidArgument, "a node needs a label");
      node.label = req.base.newLabel;
      return {};
    },
    SetNodeStarred: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = nodeOf(vault, req.base?.nodeId ?? "");
      node.starred = !!req.base?.starred;
      return {};
    },
    SetDefaultFolder: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = nodeOf(vault, req.base?.nodeId ?? "");
      if (!node.dir) fail(Code.FailedPrecondition, `${node.label} is not a folder`);
      vault.defaults[String(req.base?.category ?? 0)] = node.id;
      return {};
    },
    PutGrants: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const nodeId = req.base?.nodeId ?? "";
      nodeOf(vault, nodeId);
      const now = new Date().toISOString();
      for (const granteeId of req.base?.granteeIds ?? []) {
        const old = vault.grants.find((g) => g.nodeId === nodeId && g.granteeId === granteeId);
        vault.grants = vault.grants.filter((g) => g !== old);
        vault.grants.push({ nodeId, granteeId, tier: req.base?.tier ?? 0,
                            grantedBy: "qor:d:usr:u1", createdAt: old?.createdAt ?? now,
                            updatedAt: now });
      }
      return {};
    },
    DeleteGrant: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const nodeId = req.base?.nodeId ?? "";
      const before = vault.grants.length;
      vault.grants = vault.grants.filter((g) => !(g.nodeId === nodeId && g.granteeId === req.base?.granteeId));
      if (vault.grants.length === before) fail(Code.NotFound, "no such grant");
      return {};
    },
  });

  // For the vault use module: a record by id, a folder's labels, and a
  // record put at a path (made with its folders when missing). A record is
  // {vaultId, node, path}.
  fake.vaultRecords = {
    byId(vaultId, nodeId) {
      const vault = model.vaults.get(vaultId);
      const node = vault?.nodes.get(nodeId);
      if (!node || node.dir) return null;
      return { vaultId, node, path: pathOf(vault, node).labels.join("/") };
    },
    // The record at a label path; null for none or a folder.
    byPath(vaultId, labels) {
      const vault = model.vaults.get(vaultId);
      if (!vault) return null;
      const path = labels.join("/");
      for (const node of vault.nodes.values()) {
        if (!node.dir && pathOf(vault, node).labels.join("/") === path) {
          return { vaultId, node, path };
        }
      }
      return null;
    },
    // The labels of a folder (the root for an empty id); null for anything else.
    labelsOf(vaultId, nodeId) {
      const vault = model.vaults.get(vaultId);
      const node = vault?.nodes.get(nodeId === "" ? vault.rootId : nodeId);
      if (!node || !node.dir) return null;
      return pathOf(vault, node).labels;
    },
    put(vaultId, labels, kind, secret) {
      const vault = model.vaults.get(vaultId) ?? [...model.vaults.values()][0];
      if (!vault) throw { status: 404, message: `no vault ${vaultId}` };
      let parent = vault.rootId;
      labels.forEach((label, i) => {
        const last = i === labels.length - 1;
        let node = childrenOf(vault, parent).find((n) => n.label === label);
        if (!node) {
          node = { id: freshId(last ? "r" : "f"), label, dir: !last, parent, kind: "",
                   starred: false, lostFound: false, cut: false };
          vault.nodes.set(node.id, node);
        }
        if (last) {
          node.kind = kind ?? node.kind ?? "generic-secret";
          if (secret !== undefined) node.secret = secret;
        }
        parent = node.id;
      });
      const node = vault.nodes.get(parent);
      return { vaultId: vault.id, node, path: labels.join("/") };
    },
    // Whether the folder already holds a node of this label.
    taken(vaultId, parentId, label) {
      const vault = model.vaults.get(vaultId);
      if (!vault) return false;
      const parent = parentId === "" ? vault.rootId : parentId;
      return childrenOf(vault, parent).some((n) => n.label === label);
    },
    // Removes a record with its grants (and so its star).
    remove(vaultId, nodeId) {
      const vault = model.vaults.get(vaultId);
      const node = vault?.nodes.get(nodeId);
      if (!node || node.dir) return false;
      vault.nodes.delete(nodeId);
      vault.grants = vault.grants.filter((g) => g.nodeId !== nodeId);
      return true;
    },
  };

  fake.control("POST", "/vault/seed", (body) => {
    load(body ?? {});
    return { orgs: model.orgs.length, vaults: model.vaults.size };
  });
  fake.control("POST", "/vault/page-size", (body) => {
    if (!body?.procedure) throw { status: 400, message: "name a procedure" };
    pageSizes[body.procedure] = Number(body.size ?? 0);
    return { page_sizes: pageSizes };
  });
  fake.control("GET", "/vault/tree", (_body, _params, query) => {
    const id = query?.get?.("vault") ?? "";
    const vault = model.vaults.get(id);
    if (!vault) throw { status: 404, message: `no vault ${id}` };
    return treeOf(vault);
  });
}
