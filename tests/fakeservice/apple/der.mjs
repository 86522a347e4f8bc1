// A small DER writer and reader for the fake's time-stamp authority: the
// replies it writes (some of them wrong on purpose) need control over every
// byte, which a schema library does not give.
const u8 = (x) => (x instanceof Uint8Array ? x : new Uint8Array(x));

function lengthBytes(n) {
  if (n < 0x80) return [n];
  const out = [];
  for (let v = n; v > 0; v = Math.floor(v / 256)) out.unshift(v & 0xff);
  return [0x80 | out.length, ...out];
}

// One element: tag byte and content.
export function tlv(tag, content) {
  const c = u8(content);
  return Buffer.concat([Buffer.from([tag, ...lengthBytes(c.length)]), c]);
}
// An element with an indefinite length (BER), closed by two zero bytes.
export function indefinite(tag, content) {
  return Buffer.concat([Buffer.from([tag | 0x20, 0x80]), u8(content), Buffer.from([0, 0])]);
}

export const seq = (...items) => tlv(0x30, Buffer.concat(items.map(u8)));
// SET OF, its members sorted by encoding.
export const set = (...items) =>
  tlv(0x31, Buffer.concat(items.map((i) => Buffer.from(u8(i))).sort(Buffer.compare)));
export const explicit = (n, ...items) => tlv(0xa0 | n, Buffer.concat(items.map(u8)));
export const octets = (bytes) => tlv(0x04, bytes);
export const utf8 = (text) => tlv(0x0c, Buffer.from(text, "utf8"));
export const bool = (v) => tlv(0x01, [v ? 0xff : 0]);
export const nul = () => Buffer.from([0x05, 0]);

// An INTEGER from a non-negative number or BigInt.
export function int(value) {
  let v = BigInt(value);
  const out = [];
  do {
    out.unshift(Number(v & 0xffn));
    v >>= 8n;
  } while (v > 0n);
  if (out[0] & 0x80) out.unshift(0);
  return tlv(0x02, out);
}
// An INTEGER whose content bytes are given as they stand.
export const intBytes = (content) => tlv(0x02, content);

export function oid(text) {
  const parts = text.split(".").map((p) => BigInt(p));
  const out = [Number(parts[0] * 40n + parts[1])];
  for (const p of parts.slice(2)) {
    const bytes = [];
    let v = p;
    do {
      bytes.unshift(Number(v & 0x7fn));
      v >>= 7n;
    } while (v > 0n);
    for (let i = 0; i < bytes.length - 1; i++) bytes[i] |= 0x80;
    out.push(...bytes);
  }
  return tlv(0x06, out);
}

// GeneralizedTime of a Date, whole seconds.
export function generalizedTime(date) {
  const text = date.toISOString().replace(/[-:T]/g, "").replace(/\.\d+Z$/, "Z");
  return tlv(0x18, Buffer.from(text, "ascii"));
}

// A BIT STRING of the named bit positions (bit 0 first), in minimal length.
export function bits(positions) {
  if (positions.length === 0) return tlv(0x03, [0]);
  const top = Math.max(...positions);
  const bytes = new Uint8Array(Math.floor(top / 8) + 1);
  for (const p of positions) bytes[p >> 3] |= 0x80 >> (p & 7);
  return tlv(0x03, [bytes.length * 8 - top - 1, ...bytes]);
}

// Reads DER: each element as {tag, content, whole}, children of a
// constructed one by `children`.
export function read(bytes, offset = 0) {
  const b = u8(bytes);
  if (offset + 2 > b.length) throw new Error("truncated DER");
  const tag = b[offset];
  let len = b[offset + 1];
  let head = 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    if (n === 0 || n > 4 || offset + 2 + n > b.length) throw new Error("bad DER length");
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + b[offset + 2 + i];
    head += n;
  }
  const start = offset + head;
  if (start + len > b.length) throw new Error("truncated DER");
  return { tag, content: b.subarray(start, start + len), whole: b.subarray(offset, start + len),
           end: start + len };
}
export function children(content) {
  const out = [];
  for (let at = 0; at < content.length;) {
    const e = read(content, at);
    out.push(e);
    at = e.end;
  }
  return out;
}
export function oidText(content) {
  const parts = [Math.floor(content[0] / 40), content[0] % 40];
  let v = 0n;
  for (const byte of content.subarray(1)) {
    v = (v << 7n) | BigInt(byte & 0x7f);
    if (!(byte & 0x80)) {
      parts.push(v);
      v = 0n;
    }
  }
  return parts.join(".");
}
