// The local fake of the service, for qo's tests:
//   node main.mjs --descriptors <qo_schema.binpb> [--dir <folder>] [--approve-sign-ins]
// It prints one JSON line (url, plain_url, control_url, ca_file) and serves
// until SIGTERM or until its standard input closes.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

import { Fake, tempDir } from "./lib/core.mjs";

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (!a.startsWith("--")) throw new Error(`unexpected argument ${a}`);
    const eq = a.indexOf("=");
    if (eq > 0) args[a.slice(2, eq)] = a.slice(eq + 1);
    else if (i + 1 < argv.length && !argv[i + 1].startsWith("--")) args[a.slice(2)] = argv[++i];
    else args[a.slice(2)] = true;
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
if (typeof args.descriptors !== "string") {
  console.error("usage: node main.mjs --descriptors <qo_schema.binpb> [--dir <folder>]");
  process.exit(2);
}
const ownDir = typeof args.dir !== "string";
const dir = ownDir ? tempDir() : path.resolve(args.dir);
fs.mkdirSync(dir, { recursive: true });

const fake = new Fake({ descriptors: args.descriptors, dir, args });
const here = path.dirname(fileURLToPath(import.meta.url));
const modules = fs.readdirSync(path.join(here, "modules")).filter((n) => n.endsWith(".mjs")).sort();
for (const name of modules) {
  const mod = await import(pathToFileURL(path.join(here, "modules", name)).href);
  mod.register(fake);
}
await fake.listen();

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  fake.close();
  if (ownDir) fs.rmSync(dir, { recursive: true, force: true });
  else for (const n of ["ca.key", "server.key", "server.csr", "server.ext", "server.pem", "ca.srl"]) {
    fs.rmSync(path.join(dir, n), { force: true });
  }
  process.exit(0);
}
process.on("SIGTERM", stop);
process.on("SIGINT", stop);
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();

process.stdout.write(JSON.stringify({
  url: fake.url,
  plain_url: fake.plainUrl,
  control_url: `${fake.plainUrl}/_control`,
  ca_file: fake.caFile,
}) + "\n");
