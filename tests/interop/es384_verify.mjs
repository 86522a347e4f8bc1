// Reads JSON {sig, msg, pub} (hex) on stdin and prints whether @noble/curves
// verifies the 96-byte r||s signature as ES384 (SHA-384, P-384) of msg.
import { p384 } from '@noble/curves/nist.js';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const { sig, msg, pub } = JSON.parse(input);
const bytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
console.log(p384.verify(bytes(sig), bytes(msg), bytes(pub)) ? 'valid' : 'invalid');
