// Times, in @noble and WebCrypto, what one confidential release costs a
// device: a one-use [X448, ML-KEM-1024] key set, the recipient device's
// P-256 and ML-DSA-87 signatures, and the opening of the sealed value (X448
// agreement, ML-KEM-1024 decapsulation, SHA3-512 of the two secrets,
// AES-256-GCM). bench/recipient.sh sets bench/recipient_bench.cc beside it.
// Usage: node recipient_bench.mjs [seconds per operation, default 2]
// Prints one JSON object: microseconds per operation, by name.
import { x448 } from '@noble/curves/ed448.js';
import { p256 } from '@noble/curves/nist.js';
import { sha3_512 } from '@noble/hashes/sha3.js';
import { ml_dsa87 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { webcrypto } from 'node:crypto';

const seconds = Number(process.argv[2] ?? 2);

async function time(fn) {
  for (let i = 0; i < 20; i++) await fn();  // warm up the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < end) {
    for (let i = 0; i < 10; i++) await fn();
    n += 10;
    now = process.hrtime.bigint();
  }
  return (Number(now - start) / 1e3) / n;
}

// The device's signing keys, and a message the size of a recipient set.
const p256Key = p256.utils.randomSecretKey();
const dsa = ml_dsa87.keygen(new Uint8Array(32).fill(7));
const message = new Uint8Array(1700).fill(1);

// A sealed value as the service makes it for one recipient set.
const xSecret = x448.utils.randomSecretKey();
const xPublic = x448.getPublicKey(xSecret);
const kem = ml_kem1024.keygen();
const eph = x448.utils.randomSecretKey();
const ephPublic = x448.getPublicKey(eph);
const { cipherText, sharedSecret } = ml_kem1024.encapsulate(kem.publicKey);
const joined = new Uint8Array([...x448.getSharedSecret(eph, xPublic), ...sharedSecret]);
const nonce = new Uint8Array(12).fill(3);
const sealKey = await webcrypto.subtle.importKey('raw', sha3_512(joined).slice(0, 32), 'AES-GCM', false, ['encrypt']);
const sealed = new Uint8Array(await webcrypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce }, sealKey, new Uint8Array(120)));

const keygen = () => {
  x448.getPublicKey(x448.utils.randomSecretKey());
  ml_kem1024.keygen();
};
const sign = () => {
  p256.sign(message, p256Key);
  ml_dsa87.sign(message, dsa.secretKey);
};
const open = async () => {
  const a = x448.getSharedSecret(xSecret, ephPublic);
  const b = ml_kem1024.decapsulate(cipherText, kem.secretKey);
  const key = await webcrypto.subtle.importKey('raw', sha3_512(new Uint8Array([...a, ...b])).slice(0, 32),
    'AES-GCM', false, ['decrypt']);
  await webcrypto.subtle.decrypt({ name: 'AES-GCM', iv: nonce }, key, sealed);
};

const out = {
  keygen: await time(keygen),
  sign: await time(sign),
  open: await time(open),
  per_request: await time(async () => { keygen(); sign(); await open(); }),
};
console.log(JSON.stringify(out));
