// Reads JSON {sig, msg, pub} (hex) on stdin and prints whether @noble/curves
// verifies the 96-byte r||s signature as ES384 (SHA-384, P-384) of msg.
// ES384 takes either s, as OpenSSL makes it: noble's low-s rule is off.
import { p384 } from '@noble/curves/nist.js';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const { sig, msg, pub } = JSON.parse(input);
const bytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
console.log(p384.verify(bytes(sig), bytes(msg), bytes(pub), { lowS: false }) ? 'valid' : 'invalid');
