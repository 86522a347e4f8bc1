// The peer of secret_get.sh: what one `qo vault secret get` does, in
// JavaScript. The three calls qo made (from the fake's log: DescribeVault,
// ListNodes, ReleaseSecret) are sent again in the same order by
// @connectrpc/connect-node (binary Connect over one kept HTTP/2 connection),
// every answer decoded, and the device's own work of one release is done in
// @noble and WebCrypto: a one-use [X448, ML-KEM-1024] key set, the recipient
// device's P-256 and ML-DSA-87 signatures, and the opening of a value sealed
// to the key set (the replayed release is sealed to qo's keys, which the peer
// does not hold, so it opens one of its own of the same shape).
// Run from tests/fakeservice (whose node_modules it imports):
//   node --input-type=module - <qo_schema.binpb> <url> <ca.pem> <calls.json> [passes] < bench/secret_get.mjs
// Prints one JSON line: the median of a whole pass and of each step, in
// milliseconds, and the calls of one pass.
import fs from "node:fs";
import { webcrypto } from "node:crypto";
import { performance } from "node:perf_hooks";

import { createFileRegistry, fromBinary, fromJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";
import { createClient } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { x448 } from "@noble/curves/ed448.js";
import { p256 } from "@noble/curves/nist.js";
import { sha3_512 } from "@noble/hashes/sha3.js";
import { ml_dsa87 } from "@noble/post-quantum/ml-dsa.js";
import { ml_kem1024 } from "@noble/post-quantum/ml-kem.js";

const [schemaPath, url, caPath, callsPath, passesArg] = process.argv.slice(2);
const registry = createFileRegistry(fromBinary(FileDescriptorSetSchema, fs.readFileSync(schemaPath)));
const transport = createConnectTransport({
  baseUrl: url,
  httpVersion: "2",
  useBinaryFormat: true,
  nodeOptions: { ca: fs.readFileSync(caPath) },
});
const passes = Number(passesArg ?? 30);

const calls = JSON.parse(fs.readFileSync(callsPath, "utf8")).map((c) => {
  const [, serviceName, methodName] = c.path.split("/");
  const service = registry.getService(serviceName);
  const method = service.methods.find((m) => m.name === methodName);
  const client = createClient(service, transport);
  const request = fromJson(method.input, c.request ?? {}, { registry });
  return { name: methodName, run: () => client[method.localName](request) };
});

// The device's signing keys, a message the size of a recipient set, and
// what the service sends back for one key set.
const p256Key = p256.utils.randomSecretKey();
const dsa = ml_dsa87.keygen(new Uint8Array(32).fill(7));
const message = new Uint8Array(1700).fill(1);
const nonce = new Uint8Array(12).fill(3);
async function sealTo(xPublic, kemPublic) {
  const eph = x448.utils.randomSecretKey();
  const { cipherText, sharedSecret } = ml_kem1024.encapsulate(kemPublic);
  const joined = new Uint8Array([...x448.getSharedSecret(eph, xPublic), ...sharedSecret]);
  const key = await webcrypto.subtle.importKey("raw", sha3_512(joined).slice(0, 32), "AES-GCM", false, ["encrypt"]);
  const sealed = new Uint8Array(await webcrypto.subtle.encrypt({ name: "AES-GCM", iv: nonce }, key, new Uint8Array(120)));
  return { ephPublic: x448.getPublicKey(eph), cipherText, sealed };
}

const steps = {
  keys: () => {
    const xSecret = x448.utils.randomSecretKey();
    return { xSecret, xPublic: x448.getPublicKey(xSecret), kem: ml_kem1024.keygen() };
  },
  sign: () => {
    p256.sign(message, p256Key);
    ml_dsa87.sign(message, dsa.secretKey);
  },
  open: async (keys, box) => {
    const a = x448.getSharedSecret(keys.xSecret, box.ephPublic);
    const b = ml_kem1024.decapsulate(box.cipherText, keys.kem.secretKey);
    const key = await webcrypto.subtle.importKey("raw", sha3_512(new Uint8Array([...a, ...b])).slice(0, 32),
      "AES-GCM", false, ["decrypt"]);
    await webcrypto.subtle.decrypt({ name: "AES-GCM", iv: nonce }, key, box.sealed);
  },
};

// One pass: the calls in qo's order, the key set and signatures before the
// release, the opening after it. Each step's time goes to `into`.
async function pass(into) {
  let t = performance.now();
  const lap = (name) => {
    const now = performance.now();
    (into[name] ??= []).push(now - t);
    t = now;
  };
  const start = t;
  let keys;
  for (const c of calls) {
    if (c.name === "ReleaseSecret") {
      keys = steps.keys();
      lap("one-use keys");
      steps.sign();
      lap("recipient device signed");
    }
    await c.run();
    lap(c.name);
  }
  if (keys) {
    const box = await sealTo(keys.xPublic, keys.kem.publicKey);
    t = performance.now();  // the service's sealing is not the device's work
    await steps.open(keys, box);
    lap("sealed value opened");
  }
  (into.total ??= []).push(performance.now() - start);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
for (let i = 0; i < 5; i += 1) await pass({});  // the connection and the JIT
const times = {};
for (let i = 0; i < passes; i += 1) await pass(times);
const out = { median_ms: median(times.total), steps: {}, calls: calls.map((c) => c.name) };
for (const [name, xs] of Object.entries(times)) if (name !== "total") out.steps[name] = median(xs);
console.log(JSON.stringify(out));
