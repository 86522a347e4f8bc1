// Opens a value that qo sealed to an [X448, ML-KEM-1024] exchange key set,
// independently of qo: noble X448 and ML-KEM-1024 (the private key derived
// from its 64-byte seed), SHA3-512 over the secrets in entry order,
// AES-256-GCM (WebCrypto).
//
// stdin: one JSON object {x448_priv, mlkem_seed, entry0, entry1, ciphertext,
// aad} (hex). stdout: {plaintext} (hex), or {error} when it does not open.
import { x448 } from '@noble/curves/ed448.js';
import { sha3_512 } from '@noble/hashes/sha3.js';
import { ml_kem1024 } from '@noble/post-quantum/ml-kem.js';
import { webcrypto } from 'node:crypto';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', async () => {
  const req = JSON.parse(input);
  const s0 = x448.getSharedSecret(bytes(req.x448_priv), bytes(req.entry0));
  const { secretKey } = ml_kem1024.keygen(bytes(req.mlkem_seed));
  const s1 = ml_kem1024.decapsulate(bytes(req.entry1), secretKey);
  const joined = new Uint8Array(s0.length + s1.length);
  joined.set(s0, 0);
  joined.set(s1, s0.length);
  const key = sha3_512(joined).slice(0, 32);
  const aesKey = await webcrypto.subtle.importKey('raw', key, 'AES-GCM', false, ['decrypt']);
  const ct = bytes(req.ciphertext);
  try {
    const plain = await webcrypto.subtle.decrypt(
      { name: 'AES-GCM', iv: ct.slice(0, 12), additionalData: bytes(req.aad), tagLength: 128 },
      aesKey, ct.slice(12));
    process.stdout.write(JSON.stringify({ plaintext: hex(new Uint8Array(plain)) }) + '\n');
  } catch (e) {
    process.stdout.write(JSON.stringify({ error: String(e.name) }) + '\n');
  }
});
