// Organisations, the vault catalogue and the vault browse service over an
// in-memory model built from the seed (`orgs` and `vaults` of seed.json, or
// what POST /_control/vault/seed gives).
//
// Listings are paged when a page size is set for their procedure; cursors
// are bytes that are not UTF-8 (ff 00, then the offset in ASCII digits), so
// that a client must echo them byte for byte.
import { Code, ConnectError } from "@connectrpc/connect";

const ORG = "quellora.orgsvc.v1.OrgService";
const CATALOG = "quellora.vaultcatalog.v1.VaultCatalogService";
const BROWSE = "quellora.vaultbrowse.v1.VaultBrowseService";

const LOST_FOUND = "lost+found";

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

function wireNode(node) {
  const out = {
    nodeId: node.id,
    label: node.label,
    isDir: node.dir,
    isLostFound: !!node.lostFound,
    starred: !!node.starred,
  };
  if (!node.dir) out.record = { kind: node.kind, name: node.label, revision: 1 };
  return out;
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
    if (!node.dir) out.kind = node.kind;
    if (node.dir) out.children = childrenOf(vault, node.id).map(show);
    return out;
  };
  return {
    vault_id: vault.id,
    label: vault.label,
    root_node_id: vault.rootId,
    tree: childrenOf(vault, vault.rootId).map(show),
    grants: vault.grants.map((g) => ({ node_id: g.nodeId, grantee_id: g.granteeId, tier: g.tier })),
    default_folders: vault.defaults,
  };
}

// ---------------------------------------------------------------------------

export function register(fake) {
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
        out.push({ vaultId: vault.id, node: wireNode(node), labelPath: labels, pathTruncated: truncated });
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
        .map((v) => ({ vaultId: v.id, label: v.label }));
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
          node: node ? wireNode(node) : { nodeId: s.node_id ?? "" },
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
      return { vaultId: vault.id, label: vault.label, rootNodeId: vault.rootId };
    },
    GetNode: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const node = locate(vault, req.base?.locator);
      const { labels, truncated } = pathOf(vault, node);
      return { node: wireNode(node), labelPath: labels, pathTruncated: truncated };
    },
    ListNodes: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const folder = locate(vault, req.base?.locator);
      if (!folder.dir) fail(Code.FailedPrecondition, `${folder.label} is not a folder`);
      const page = pageOf("ListNodes", childrenOf(vault, folder.id).map(wireNode), req.base?.page);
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
      return { revision: 1 };
    },
    ListGrants: async (req) => {
      const vault = vaultOf(req.base?.vaultId ?? "");
      const nodeId = req.base?.nodeId ?? "";
      nodeOf(vault, nodeId);
      const grants = vault.grants
        .filter((g) => g.nodeId === nodeId)
        .map((g) => ({ nodeId: g.nodeId, granteeId: g.granteeId, tier: g.tier }));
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
      for (const granteeId of req.base?.granteeIds ?? []) {
        vault.grants = vault.grants.filter((g) => !(g.nodeId === nodeId && g.granteeId === granteeId));
        vault.grants.push({ nodeId, granteeId, tier: req.base?.tier ?? 0 });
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
