// TOTP codes: MintTOTPCode mints, by RFC 6238 over the record's seed
// ({seed_base32, period = 30, digits = 6} of its value), every window of
// the period that meets [at, at + span) (300 s without a span), `at` being
// the moment of the release (the call, or the approval of its ticket) moved
// by the clock offset. The call log entry, or the ticket, gets `minted_at`.
//
// Controls (JSON, under /_control/):
//   POST totp/clock {offset_s}   moves the minting clock
import { hmac } from "@noble/hashes/hmac.js";
import { sha1 } from "@noble/hashes/legacy.js";
import { fromJson, toBinary } from "@bufbuild/protobuf";

import { registerMaker } from "./vaultuse.mjs";

const kDefaultSpan = 300;

function seedBytes(base32) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of String(base32 ?? "").replace(/=+$/, "").replace(/\s/g, "").toUpperCase()) {
    bits += alphabet.indexOf(c).toString(2).padStart(5, "0");
  }
  return new Uint8Array((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
}

// The code of the window that starts at `start` (Unix seconds).
export function totpCode(key, start, period, digits) {
  const counter = new Uint8Array(8);
  new DataView(counter.buffer).setBigUint64(0, BigInt(Math.floor(start / period)));
  const mac = hmac(sha1, key, counter);
  const at = mac[mac.length - 1] & 0x0f;
  const value = (new DataView(mac.buffer, mac.byteOffset).getUint32(at) & 0x7fffffff) % 10 ** digits;
  return String(value).padStart(digits, "0");
}

// Seconds of a canonical JSON Duration ("120s", "1.5s").
const secondsOf = (text) => Number(String(text).replace(/s$/, ""));

export function register(fake) {
  let offset = 0;
  fake.onReset(() => {
    offset = 0;
  });
  fake.control("POST", "/totp/clock", async (body) => {
    const n = Number(body?.offset_s);
    if (!Number.isFinite(n)) throw { status: 400, message: "totp/clock needs offset_s, a number of seconds" };
    offset = n;
    return { offset_s: offset };
  });

  const schema = () => fake.registry.getMessage("quellora.totp.v1.MintTOTPCodeResult");
  registerMaker(fake, "MintTOTPCode", {
    make: (request, record, at, note) => {
      const secret = record?.node?.secret ?? {};
      const key = seedBytes(secret.seed_base32);
      const period = Number(secret.period ?? 30);
      const digits = Number(secret.digits ?? 6);
      const span = request.base?.span !== undefined ? secondsOf(request.base.span) : kDefaultSpan;
      const now = at.getTime() / 1000 + offset;
      note.minted_at = new Date(now * 1000).toISOString();
      const stamp = (seconds) => new Date(seconds * 1000).toISOString();
      const codes = [];
      for (let start = Math.floor(now / period) * period; start < now + span; start += period) {
        codes.push({ code: totpCode(key, start, period, digits), validFrom: stamp(start),
                     validUntil: stamp(start + period) });
      }
      return toBinary(schema(), fromJson(schema(), { codes }, { registry: fake.registry }));
    },
  });
}
