// The Node side of trust_status.sh: the fake's own JavaScript checks
// (tests/fakeservice/trust/kit.mjs, on @noble) verifying the given bundles,
// each once a pass. Prints one JSON line: the first pass and the median of
// the passes after it, in milliseconds. Run from tests/fakeservice (whose
// node_modules and trust/ it imports):
//   node --input-type=module - <qo_schema.binpb> <bundles.json> [passes] < bench/trust_bundles.mjs
// bundles.json: [{anchor_b64, bundle_b64, sum}] (the anchor's and the
// bundle's encodings in base64, the device's identity sum in hex).
import fs from "node:fs";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { pathToFileURL } from "node:url";

import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const { trustKit } = await import(pathToFileURL(path.resolve("trust/kit.mjs")).href);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(process.argv[2])));
const kit = trustKit(registry);
const S = kit.schemas;
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8")).map((c) => ({
  anchor: kit.decode(S.HKSWDK, new Uint8Array(Buffer.from(c.anchor_b64, "base64"))),
  steps: kit.stepsFromBundle(kit.decode(S.VerificationBundle, new Uint8Array(Buffer.from(c.bundle_b64, "base64")))),
  sum: new Uint8Array(Buffer.from(c.sum, "hex")),
}));
const passes = Number(process.argv[4] ?? 20);

function pass() {
  const start = performance.now();
  for (const c of cases) kit.verifyBundle(c.anchor, c.steps, c.sum);
  return performance.now() - start;
}

const first = pass();
const times = [];
for (let i = 0; i < passes; i++) times.push(pass());
times.sort((a, b) => a - b);
process.stdout.write(JSON.stringify({ first_ms: first, median_ms: times[times.length >> 1], bundles: cases.length,
  steps: cases.map((c) => c.steps.length) }) + "\n");
