#!/usr/bin/python3
"""Reads a CRX3 package as Chrome does, independently of qo: the magic, the
version, the header length, the CrxFileHeader (by its own protobuf field
reader), and every proof verified with python's cryptography over the
signed data. Prints one JSON object; the id is the one it computes from
the signed header data.

  crx_verify.py FILE.crx
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa


def varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def fields(data):
    """(field number, bytes) of each length-delimited field."""
    at, out = 0, []
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 2:
            length, at = varint(data, at)
            out.append((number, data[at:at + length]))
            at += length
        elif wire == 0:
            _, at = varint(data, at)
        else:
            raise ValueError("unexpected wire type %d" % wire)
    return out


def main(path):
    with open(path, "rb") as f:
        crx = f.read()
    result = {"magic": crx[:4].decode("latin-1"), "version": struct.unpack_from("<I", crx, 4)[0]}
    length = struct.unpack_from("<I", crx, 8)[0]
    header = crx[12:12 + length]
    archive = crx[12 + length:]
    result["header_length"] = length
    proofs, signed_header = [], b""
    for number, value in fields(header):
        if number in (2, 3):
            proof = dict(fields(value))
            proofs.append(("rsa" if number == 2 else "ecdsa", proof.get(1, b""), proof.get(2, b"")))
        elif number == 10000:
            signed_header = value
    result["signed_header_data"] = signed_header.hex()
    crx_id = dict(fields(signed_header)).get(1, b"")
    result["id"] = "".join("abcdefghijklmnop"[b >> 4] + "abcdefghijklmnop"[b & 15] for b in crx_id)
    signed = b"CRX3 SignedData\0" + struct.pack("<I", len(signed_header)) + signed_header + archive
    result["signed_data_sha256"] = hashlib.sha256(signed).hexdigest()
    result["proofs"] = []
    for kind, public_key, signature in proofs:
        key = serialization.load_der_public_key(public_key)
        ok = True
        try:
            if kind == "rsa":
                key.verify(signature, signed, padding.PKCS1v15(), hashes.SHA256())
            else:
                key.verify(signature, signed, ec.ECDSA(hashes.SHA256()))
        except Exception:
            ok = False
        result["proofs"].append({"kind": kind, "ok": ok,
                                 "key_id": hashlib.sha256(public_key).digest()[:16].hex()})
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv[1])
