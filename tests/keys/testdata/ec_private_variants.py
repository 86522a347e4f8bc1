#!/usr/bin/env python3
"""Writes valid and broken forms of one NIST EC private key.

  ec_private_variants.py <curve> <sec1.der> <out-dir>

<sec1.der> is a SEC 1 ECPrivateKey made by openssl (with its public key). For
each of the encodings "sec1" and "pkcs8" this writes <encoding>-<case>.der:
  no-public     valid, without the public key
  d-zero        d = 0 (the public key kept)
  d-n           d = n
  d-n-plus-5    d = n + 5
  version-0     SEC 1 version 0
  version-2     SEC 1 version 2
  other-public  the public key of another scalar
"""
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

ORDERS = {
    "P-256": (ec.SECP256R1(), 32, 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551),
    "P-384": (ec.SECP384R1(), 48, int(
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF"
        "581A0DB248B0A77AECEC196ACCC52973", 16)),
    "P-521": (ec.SECP521R1(), 66, int(
        "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
        "fa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409", 16)),
}
EC_PUBLIC_KEY_OID = bytes.fromhex("06072a8648ce3d0201")


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


def read_tlv(data, at):
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + n], at + n


def fields(data):
    tag, body, _ = read_tlv(data, 0)
    assert tag == 0x30
    out, at = [], 0
    while at < len(body):
        tag, value, at = read_tlv(body, at)
        out.append((tag, value))
    return out


def ec_private_key(version, d, size, curve_oid, public):
    body = tlv(0x02, bytes([version])) + tlv(0x04, d.to_bytes(size, "big"))
    if curve_oid is not None:
        body += tlv(0xA0, curve_oid)
    if public is not None:
        body += tlv(0xA1, tlv(0x03, b"\x00" + public))
    return tlv(0x30, body)


def pkcs8(curve_oid, inner):
    algorithm = tlv(0x30, EC_PUBLIC_KEY_OID + curve_oid)
    return tlv(0x30, tlv(0x02, b"\x00") + algorithm + tlv(0x04, inner))


def main():
    curve_name, sec1_file, out_dir = sys.argv[1:4]
    curve, size, n = ORDERS[curve_name]
    parts = dict(fields(open(sec1_file, "rb").read()))
    d = int.from_bytes(parts[0x04], "big")
    curve_oid = parts[0xA0]
    _, bits, _ = read_tlv(parts[0xA1], 0)
    public = bits[1:]

    other = ec.derive_private_key(d % (n - 1) + 1, curve).public_key()
    other_public = other.public_bytes(serialization.Encoding.X962,
                                      serialization.PublicFormat.UncompressedPoint)
    assert other_public != public
    cases = {
        "no-public": (1, d, None),
        "d-zero": (1, 0, public),
        "d-n": (1, n, public),
        "d-n-plus-5": (1, n + 5, public),
        "version-0": (0, d, public),
        "version-2": (2, d, public),
        "other-public": (1, d, other_public),
    }
    for name, (version, scalar, point) in cases.items():
        sec1 = ec_private_key(version, scalar, size, curve_oid, point)
        # Inside PKCS #8 the curve is named by the algorithm identifier.
        inner = ec_private_key(version, scalar, size, None, point)
        for encoding, data in (("sec1", sec1), ("pkcs8", pkcs8(curve_oid, inner))):
            with open(os.path.join(out_dir, f"{encoding}-{name}.der"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
