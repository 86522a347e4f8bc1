#!/usr/bin/env python3
"""Takes a signed slice apart with an outside reader (asn1crypto), for the
tests: `inspect_slice.py <thin Mach-O> <folder>` writes cd.bin (the CodeDirectory),
cms.der (the CMS signature), sig.bin (the signer's signature value) and
token.der (the time-stamp token) into the folder and prints one JSON object:
the signature's data offset, the blob offsets, whether the room after the CMS is all zeros, SHA-256 of
the signed attributes in their SET form, the signing time, the message
digest, the sid's issuer (hexadecimal DER) and the Apple attributes."""

import hashlib
import json
import os
import struct
import sys

from asn1crypto import cms, core


def superblob(data):
    big = struct.unpack_from(">I", data, 0)[0] == 0xFEEDFACF
    c = ">" if big else "<"
    ncmds = struct.unpack_from(c + "I", data, 16)[0]
    off = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from(c + "II", data, off)
        if cmd == 0x1D:
            dataoff, datasize = struct.unpack_from(c + "II", data, off + 8)
            return dataoff, data[dataoff:dataoff + datasize]
        off += size
    sys.exit("inspect_slice: no LC_CODE_SIGNATURE")


def main():
    path, folder = sys.argv[1], sys.argv[2]
    dataoff, sb = superblob(open(path, "rb").read())
    count = struct.unpack_from(">I", sb, 8)[0]
    index = [struct.unpack_from(">II", sb, 12 + 8 * i) for i in range(count)]
    blobs = {}
    for slot, at in index:
        blobs[slot] = (at, sb[at:at + struct.unpack_from(">I", sb, at + 4)[0]])
    cd_at, cd = blobs[0]
    req_at, _ = blobs[2]
    wrap_at, wrapper = blobs[0x10000]
    der = wrapper[8:]
    open(os.path.join(folder, "cd.bin"), "wb").write(cd)
    open(os.path.join(folder, "cms.der"), "wb").write(der)
    info = cms.ContentInfo.load(der)
    signer = info["content"]["signer_infos"][0]
    open(os.path.join(folder, "sig.bin"), "wb").write(signer["signature"].native)
    signed = signer["signed_attrs"]
    as_set = bytearray(signed.dump())
    as_set[0] = 0x31
    attrs = {}
    for attr in signed:
        attrs[attr["type"].dotted] = attr["values"][0]
    token = None
    if signer["unsigned_attrs"].native is not None:
        for attr in signer["unsigned_attrs"]:
            if attr["type"].dotted == "1.2.840.113549.1.9.16.2.14":
                token = attr["values"][0].dump()
                open(os.path.join(folder, "token.der"), "wb").write(token)
    cdhashes2 = core.Sequence.load(attrs["1.2.840.113635.100.9.2"].dump())
    out = {
        "dataoff": dataoff,
        "offsets": [cd_at, req_at, wrap_at],
        "zeros_after": set(sb[wrap_at + len(wrapper):]) <= {0},
        "signed_attrs_sha256": hashlib.sha256(bytes(as_set)).hexdigest(),
        "attribute_order": [a["type"].dotted for a in signed],
        "signing_time": attrs["1.2.840.113549.1.9.5"].native.isoformat(),
        "message_digest": attrs["1.2.840.113549.1.9.4"].native.hex(),
        "cdhashes2": [core.ObjectIdentifier.load(cdhashes2[0].dump()).dotted,
                      core.OctetString.load(cdhashes2[1].dump()).native.hex()],
        "plist": attrs["1.2.840.113635.100.9.1"].native.decode(),
        "sid_issuer": signer["sid"].chosen["issuer"].dump().hex(),
        "token": token is not None,
        "cdhash": hashlib.sha256(cd).hexdigest(),
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
