#!/usr/bin/env python3
"""Writes the digests manifest of a laid-out Mach-O file or flat package, as
the release build computes it: the cdhash of each slice, the DER of the CMS
signed attributes (own DER encoder, property list by plistlib) and their
SHA-256, or the package's table checksum and its two digests."""

import argparse
import base64
import datetime
import hashlib
import json
import plistlib
import struct
import sys
import zlib


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + length + content


def oid(text):
    arcs = [int(x) for x in text.split(".")]
    out = bytearray()
    for i, v in enumerate([arcs[0] * 40 + arcs[1]] + arcs[2:]):
        chunk = [v & 0x7F]
        v >>= 7
        while v:
            chunk.append(0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(reversed(chunk))
    return der(0x06, bytes(out))


def seq(*items):
    return der(0x30, b"".join(items))


def set_of(*items):
    return der(0x31, b"".join(sorted(items)))


def attribute(type_oid, value):
    return seq(oid(type_oid), set_of(value))


def time_value(t):
    t = t.astimezone(datetime.timezone.utc)
    if 1950 <= t.year <= 2049:
        return der(0x17, t.strftime("%y%m%d%H%M%SZ").encode())
    return der(0x18, ("%04d" % t.year + t.strftime("%m%d%H%M%SZ")).encode())


def signed_attributes(message_digest, signing_time, cdhash=None):
    attrs = [
        attribute("1.2.840.113549.1.9.3", oid("1.2.840.113549.1.7.1")),
        attribute("1.2.840.113549.1.9.5", time_value(signing_time)),
        attribute("1.2.840.113549.1.9.4", der(0x04, message_digest)),
    ]
    if cdhash is not None:
        plist = plistlib.dumps({"cdhashes": [cdhash[:20]]})
        attrs.append(attribute("1.2.840.113635.100.9.1", der(0x04, plist)))
        attrs.append(attribute("1.2.840.113635.100.9.2",
                               seq(oid("2.16.840.1.101.3.4.2.1"), der(0x04, cdhash))))
    return set_of(*attrs)


def superblob_cd(slice_bytes):
    big = struct.unpack_from(">I", slice_bytes, 0)[0] == 0xFEEDFACF
    c = ">" if big else "<"
    ncmds = struct.unpack_from(c + "I", slice_bytes, 16)[0]
    off = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from(c + "II", slice_bytes, off)
        if cmd == 0x1D:
            dataoff, datasize = struct.unpack_from(c + "II", slice_bytes, off + 8)
            break
        off += size
    else:
        sys.exit("manifest: no LC_CODE_SIGNATURE")
    sb = slice_bytes[dataoff:dataoff + datasize]
    count = struct.unpack_from(">I", sb, 8)[0]
    blobs = {}
    for i in range(count):
        slot, at = struct.unpack_from(">II", sb, 12 + 8 * i)
        length = struct.unpack_from(">I", sb, at + 4)[0]
        blobs[slot] = sb[at:at + length]
    cd = blobs[0]

    def text(at):
        if at == 0 or at >= len(cd):
            return ""
        end = cd.find(b"\0", at)
        return "" if end < 0 else cd[at:end].decode()

    return cd, text(struct.unpack_from(">I", cd, 20)[0]), text(struct.unpack_from(">I", cd, 48)[0])


def slices(data):
    if struct.unpack_from(">I", data, 0)[0] == 0xCAFEBABE:
        n = struct.unpack_from(">I", data, 4)[0]
        for i in range(n):
            cpu, _, off, size, _ = struct.unpack_from(">IIIII", data, 8 + 20 * i)
            yield cpu, data[off:off + size]
    else:
        big = struct.unpack_from(">I", data, 0)[0] == 0xFEEDFACF
        yield struct.unpack_from((">" if big else "<") + "I", data, 4)[0], data


def pkg_checksum(data):
    header_size = struct.unpack_from(">H", data, 4)[0]
    toc_len = struct.unpack_from(">Q", data, 8)[0]
    algorithm = struct.unpack_from(">I", data, 24)[0]
    toc = data[header_size:header_size + toc_len]
    size = 20 if algorithm == 1 else 32
    heap = header_size + toc_len
    zlib.decompress(toc)  # a broken table of contents fails here
    return data[heap:heap + size]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("file")
    p.add_argument("--signing-time", default="2026-01-05T10:00:00Z")
    p.add_argument("--version", default="1.2.3")
    p.add_argument("--tag", default="v1.2.3")
    p.add_argument("--commit", default="abc1234")
    p.add_argument("--run-url", default="https://ci.example.test/runs/7")
    a = p.parse_args()
    data = open(a.file, "rb").read()
    when = datetime.datetime.fromisoformat(a.signing_time.replace("Z", "+00:00"))
    out = {"version": a.version}
    for key, value in (("tag", a.tag), ("commit", a.commit), ("run_url", a.run_url)):
        if value:
            out[key] = value
    out["signing_time"] = a.signing_time
    if data[:4] == b"xar!":
        checksum = pkg_checksum(data)
        rsa = hashlib.sha256(checksum).digest()
        attrs = signed_attributes(rsa, when)
        out["installer"] = {"checksum": checksum.hex(), "rsa_digest": rsa.hex(),
                            "cms_digest": hashlib.sha256(attrs).hexdigest()}
    else:
        code = []
        for cpu, s in slices(data):
            cd, ident, team = superblob_cd(s)
            cdhash = hashlib.sha256(cd).digest()
            attrs = signed_attributes(cdhash, when, cdhash)
            code.append({"arch": {0x0100000C: "arm64", 0x01000007: "x86_64"}.get(cpu, str(cpu)),
                         "identifier": ident, "team_id": team, "cdhash": cdhash.hex(),
                         "digest": hashlib.sha256(attrs).hexdigest()})
        out["code"] = code
    json.dump(out, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
