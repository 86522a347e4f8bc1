#!/usr/bin/python3
"""Enclave image files for the tests, written and read independently of qo.

  eif_tool.py build OUT [--trailing N] TYPE=FILE...
      An image of the sections in order (TYPE a number or Kernel, Cmdline,
      Ramdisk, Signature, Metadata), its tables and CRC (zlib.crc32) right;
      N random bytes after the last section, outside the CRC.
  eif_tool.py verify IN [--out DIR]
      One JSON object: the header's count, each section (type, flags, size,
      sha256), whether the CRC and every table entry are right, PCR0-2, and
      for a Signature section what python's cbor2 reads in it. With --out,
      the certificate (cert.pem), the Sig_structure (tbs.bin) and the
      signature as DER (sig.der) are written there.
"""
import hashlib
import json
import os
import struct
import sys
import zlib

import cbor2
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

TYPES = {"Kernel": 1, "Cmdline": 2, "Ramdisk": 3, "Signature": 4, "Metadata": 5}


def extend(data):
    return hashlib.sha384(b"\0" * 48 + hashlib.sha384(data).digest()).hexdigest()


def build(out, specs, trailing):
    sections = []
    for spec in specs:
        name, _, path = spec.partition("=")
        kind = TYPES[name] if name in TYPES else int(name)
        with open(path, "rb") as f:
            sections.append((kind, f.read()))
    header = bytearray(548)
    header[0:4] = b".eif"
    struct.pack_into(">H", header, 4, 4)
    struct.pack_into(">H", header, 26, len(sections))
    body = bytearray()
    for i, (kind, data) in enumerate(sections):
        if i < 32:
            struct.pack_into(">Q", header, 28 + 8 * i, 548 + len(body))
            struct.pack_into(">Q", header, 284 + 8 * i, len(data))
        body += struct.pack(">HHQ", kind, 0, len(data)) + data
    crc = zlib.crc32(bytes(body), zlib.crc32(bytes(header[:544])))
    struct.pack_into(">I", header, 544, crc)
    with open(out, "wb") as f:
        f.write(header + body + os.urandom(trailing))


def check_signature(data, out_dir):
    found = {}
    value = cbor2.loads(data)
    found["canonical"] = cbor2.dumps(value) == data
    found["entries"] = len(value)
    entry = value[0]
    found["keys"] = list(entry.keys())
    found["byte_lists"] = all(
        isinstance(entry[k], list) and all(isinstance(x, int) and 0 <= x <= 255 for x in entry[k])
        for k in entry)
    cert = bytes(entry["signing_certificate"])
    cose = cbor2.loads(bytes(entry["signature"]))
    found["cose_tagged"] = isinstance(cose, cbor2.CBORTag)
    protected, unprotected, payload, signature = cose
    found["protected"] = protected.hex()
    found["unprotected"] = unprotected
    found["signature_size"] = len(signature)
    info = cbor2.loads(payload)
    found["payload"] = {"register_index": info["register_index"],
                        "register_value": bytes(info["register_value"]).hex()}
    found["payload_size"] = len(payload)
    tbs = cbor2.dumps(["Signature1", protected, b"", payload])
    found["tbs_b64"] = __import__("base64").b64encode(tbs).decode()
    found["pcr8"] = None
    if out_dir:
        with open(os.path.join(out_dir, "cert.pem"), "wb") as f:
            f.write(cert)
        with open(os.path.join(out_dir, "tbs.bin"), "wb") as f:
            f.write(tbs)
        r = int.from_bytes(signature[:48], "big")
        s = int.from_bytes(signature[48:], "big")
        with open(os.path.join(out_dir, "sig.der"), "wb") as f:
            f.write(encode_dss_signature(r, s))
    return found, cert


def verify(path, out_dir):
    with open(path, "rb") as f:
        image = f.read()
    count = struct.unpack_from(">H", image, 26)[0]
    crc = zlib.crc32(image[548:], zlib.crc32(image[:544]))
    result = {"count": count, "crc_ok": crc == struct.unpack_from(">I", image, 544)[0],
              "sections": [], "tables_ok": True}
    at = 548
    pcr = {0: b"", 1: b"", 2: b""}
    ramdisks = 0
    signature = None
    for i in range(count):
        kind, flags, size = struct.unpack_from(">HHQ", image, at)
        data = image[at + 12:at + 12 + size]
        if i < 32 and (struct.unpack_from(">Q", image, 28 + 8 * i)[0] != at or
                       struct.unpack_from(">Q", image, 284 + 8 * i)[0] != size):
            result["tables_ok"] = False
        result["sections"].append({"type": kind, "flags": flags, "size": size,
                                   "sha256": hashlib.sha256(data).hexdigest()})
        if kind in (1, 2):
            pcr[0] += data
            pcr[1] += data
        elif kind == 3:
            pcr[0] += data
            pcr[1 if ramdisks == 0 else 2] += data
            ramdisks += 1
        elif kind == 4:
            signature = data
        at += 12 + size
    result["end"] = at == len(image)
    for k in pcr:
        result["pcr%d" % k] = extend(pcr[k])
    if signature is not None:
        try:
            result["signature"], _ = check_signature(signature, out_dir)
        except Exception as e:  # a section these tests wrote as plain bytes
            result["signature"] = {"error": str(e)}
    print(json.dumps(result))


def main(argv):
    if argv[1] == "build":
        out, rest, trailing = argv[2], argv[3:], 0
        if rest[:1] == ["--trailing"]:
            trailing, rest = int(rest[1]), rest[2:]
        build(out, rest, trailing)
    elif argv[1] == "verify":
        verify(argv[2], argv[4] if argv[3:4] == ["--out"] else None)
    else:
        sys.exit("usage: eif_tool.py build|verify ...")


if __name__ == "__main__":
    main(sys.argv)
