// Checks ML-DSA member signatures of hybrid signatures with
// @noble/post-quantum, one request per line on stdin:
//   <44|65|87> <public key> <message> <context> <signature>  -> true | false
// Every value is hex; an empty value is written "-".
import { createInterface } from 'node:readline';
import { ml_dsa44, ml_dsa65, ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';

const sets = { 44: ml_dsa44, 65: ml_dsa65, 87: ml_dsa87 };
const bytes = (s) => new Uint8Array(s === '-' ? [] : Buffer.from(s, 'hex'));

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (line.trim() === '') continue;
  const [set, ...args] = line.trim().split(/\s+/);
  const dsa = sets[set];
  if (!dsa) throw new Error(`unknown parameter set ${set}`);
  const [pk, msg, ctx, sig] = args.map(bytes);
  let ok;
  try {
    ok = dsa.verify(sig, msg, pk, { context: ctx });
  } catch {
    ok = false;
  }
  console.log(ok ? 'true' : 'false');
}
