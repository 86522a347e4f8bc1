// Reads CBOR (hex) on stdin and prints it decoded by the cbor2 package as
// JSON, byte strings as {"bytes": hex}; a byte string that holds CBOR itself
// is also given decoded, as "cbor".
import { decode } from 'cbor2';

let input = '';
for await (const chunk of process.stdin) input += chunk;
function show(v) {
  if (v instanceof Uint8Array) {
    const out = { bytes: Buffer.from(v).toString('hex') };
    if (v.length > 0) {
      try { out.cbor = show(decode(v)); } catch { /* not CBOR */ }
    }
    return out;
  }
  if (v instanceof Map) return Object.fromEntries([...v].map(([k, x]) => [String(k), show(x)]));
  if (Array.isArray(v)) return v.map(show);
  if (typeof v === 'bigint') return Number(v);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, show(x)]));
  return v;
}
console.log(JSON.stringify(show(decode(Buffer.from(input.trim(), 'hex')))));
