// The Node side of schema_bench: @bufbuild/protobuf's createFileRegistry over
// the build's descriptor set, then the vault use service's 60 methods with
// their input and output types, timed in this process; prints microseconds.
// Run from tests/fakeservice (whose node_modules it imports):
//   node --input-type=module - <qo_schema.binpb> < bench/schema_registry.mjs
import fs from "node:fs";
import { performance } from "node:perf_hooks";

import { createFileRegistry, fromBinary } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const bytes = fs.readFileSync(process.argv[2]);
const start = performance.now();
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, bytes));
const service = registry.getService("quellora.vaultuse.v1.VaultUseService");
let found = 0;
for (const method of service.methods) {
  if (registry.getMessage(method.input.typeName) && registry.getMessage(method.output.typeName)) found++;
}
const us = (performance.now() - start) * 1000;
if (found !== 60) process.exit(1);
process.stdout.write(`${us.toFixed(1)}\n`);
