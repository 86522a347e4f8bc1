// Reads JSON {alg, sig, msg, pub} (base64) on stdin and prints whether
// @noble/post-quantum verifies the signature (pure, empty context): alg is
// "mldsa-44", "mldsa-65", "mldsa-87" or "slhdsa-<sha2|shake>-<128|192|256><s|f>".
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import * as slh from '@noble/post-quantum/slh-dsa.js';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const { alg, sig, msg, pub } = JSON.parse(input);
const bytes = (b64) => Uint8Array.from(Buffer.from(b64, 'base64'));
const mldsa = { 'mldsa-44': ml_dsa44, 'mldsa-65': ml_dsa65, 'mldsa-87': ml_dsa87 }[alg];
const set = /^slhdsa-(sha2|shake)-(128|192|256)([sf])$/.exec(alg);
const scheme = mldsa ?? (set ? slh[`slh_dsa_${set[1]}_${set[2]}${set[3]}`] : undefined);
if (!scheme) {
  console.log(`unknown algorithm ${alg}`);
  process.exit(2);
}
console.log(scheme.verify(bytes(sig), bytes(msg), bytes(pub)) ? 'valid' : 'invalid');
