// Seals a value to an [X448, ML-KEM-1024] exchange key set, independently of
// qo: noble X448 and ML-KEM-1024, SHA3-512 over the two secrets in slot
// order, AES-256-GCM (WebCrypto) under its first 32 bytes.
//
// stdin: one JSON object {x448_pub, mlkem_ek, plaintext, aad} (hex).
// stdout: one JSON object {entry0, entry1, ciphertext} (hex), where
// ciphertext is the 12-byte nonce followed by the sealed value and its tag.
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
  const eph = x448.utils.randomSecretKey();
  const ephPub = x448.getPublicKey(eph);
  const s0 = x448.getSharedSecret(eph, bytes(req.x448_pub));
  const { cipherText, sharedSecret: s1 } = ml_kem1024.encapsulate(bytes(req.mlkem_ek));
  const joined = new Uint8Array(s0.length + s1.length);
  joined.set(s0, 0);
  joined.set(s1, s0.length);
  const key = sha3_512(joined).slice(0, 32);
  const aesKey = await webcrypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
  const nonce = webcrypto.getRandomValues(new Uint8Array(12));
  const sealed = new Uint8Array(await webcrypto.subtle.encrypt(
    { name: 'AES-GCM', iv: nonce, additionalData: bytes(req.aad), tagLength: 128 },
    aesKey, bytes(req.plaintext)));
  process.stdout.write(JSON.stringify({
    entry0: hex(ephPub),
    entry1: hex(cipherText),
    ciphertext: hex(nonce) + hex(sealed),
  }) + '\n');
});
