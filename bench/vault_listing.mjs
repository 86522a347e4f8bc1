// The peer of vault_listing.sh: the calls qo made for one command, sent again
// in the same order by @connectrpc/connect-node (binary Connect over one kept
// HTTP/2 connection; its HTTP/1.1 transport is about ten times slower against
// the fake, which would flatter qo), every answer decoded. Prints one JSON
// line: the median of the passes in milliseconds and the calls of one pass.
// Run from tests/fakeservice (whose node_modules it imports):
//   node --input-type=module - <qo_schema.binpb> <url> <ca.pem> <calls.json> [passes] < bench/vault_listing.mjs
// calls.json: the fake's call log entries of one qo run ({path, request}).
import fs from "node:fs";
import { performance } from "node:perf_hooks";

import { createFileRegistry, fromBinary, fromJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";

const [schemaPath, url, caPath, callsPath, passesArg] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(schemaPath)));
const transport = createConnectTransport({
  baseUrl: url,
  httpVersion: "2",
  useBinaryFormat: true,
  nodeOptions: { ca: fs.readFileSync(caPath) },
});
const passes = Number(passesArg ?? 30);

// Each call as a bound client method and its request message.
const calls = JSON.parse(fs.readFileSync(callsPath, "utf8")).map((c) => {
  const [, serviceName, methodName] = c.path.split("/");
  const service = registry.getService(serviceName);
  const method = service.methods.find((m) => m.name === methodName);
  const client = createClient(service, transport);
  const request = fromJson(method.input, c.request ?? {}, { registry });
  return { path: c.path, run: () => client[method.localName](request) };
});

async function pass() {
  const start = performance.now();
  for (const c of calls) await c.run();
  return performance.now() - start;
}

await pass(); // opens the connection
const times = [];
for (let i = 0; i < passes; i += 1) times.push(await pass());
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)],
                             calls: calls.map((c) => c.path) }));
