// Writes an OpenPGP message body with OpenPGP.js: a literal data packet
// (optionally compressed) inside a version 1 or 2 integrity-protected packet
// or an AEAD Encrypted Data packet (tag 20), under a fresh AES-256 session
// key. Usage: node openpgp_message.mjs <seipd1|seipd2|aead> <eax|ocb|gcm>
// <chunk octet> <uncompressed|zip|zlib> < plaintext
// Prints {"message_b64", "session_key_hex"}.
import * as openpgp from 'openpgp';
import { readFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';

const [body, mode, chunk, compress] = process.argv.slice(2);
const plaintext = new Uint8Array(readFileSync(0));
const config = {
  ...openpgp.config,
  aeadChunkSizeByte: Number(chunk),
  preferredAEADAlgorithm: openpgp.enums.aead[mode],
};

const literal = new openpgp.LiteralDataPacket();
literal.setBytes(plaintext, openpgp.enums.literal.binary);
let inner = new openpgp.PacketList();
inner.push(literal);
if (compress !== 'uncompressed') {
  const compressed = new openpgp.CompressedDataPacket(config);
  compressed.algorithm = openpgp.enums.compression[compress];
  compressed.packets = inner;
  inner = new openpgp.PacketList();
  inner.push(compressed);
}

let packet;
if (body === 'aead') {
  packet = new openpgp.AEADEncryptedDataPacket();
  packet.aeadAlgorithm = openpgp.enums.aead[mode];
} else {
  packet = openpgp.SymEncryptedIntegrityProtectedDataPacket.fromObject({
    version: body === 'seipd2' ? 2 : 1,
    aeadAlgorithm: openpgp.enums.aead[mode],
  });
}
packet.packets = inner;
const key = new Uint8Array(randomBytes(32));
await packet.encrypt(openpgp.enums.symmetric.aes256, key, config);
const list = new openpgp.PacketList();
list.push(packet);
let bytes = list.write();
if (!(bytes instanceof Uint8Array)) {
  // A stream of chunks: read it whole.
  const reader = bytes.getReader();
  const chunks = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  bytes = Buffer.concat(chunks);
}
process.stdout.write(JSON.stringify({
  message_b64: Buffer.from(bytes).toString('base64'),
  session_key_hex: Buffer.from(key).toString('hex'),
}) + '\n');
