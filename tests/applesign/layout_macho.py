#!/usr/bin/env python3
"""Lays a thin 64-bit Mach-O file out for signing, as a release build does.

The input is a linker's output (ld64.lld -adhoc_codesign: its signature holds
a CodeDirectory only) or, with --synthetic, a minimal file made here. The
output carries a superblob of a SHA-256 CodeDirectory (identifier, team,
special slots), empty requirements and an empty CMS wrapper, followed by zero
room for the CMS signature; LC_CODE_SIGNATURE and __LINKEDIT are rewritten and
the pages hashed again (page 0 holds the load commands).

Switches make the faulty layouts that the signing side must refuse.
"""

import argparse
import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
LC_SEGMENT_64 = 0x19
CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007, "ppc64": 0x01000012, "i386": 7}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("input", nargs="?")
    p.add_argument("output")
    p.add_argument("--synthetic", metavar="CPU", help="make a file from scratch for this cpu")
    p.add_argument("--big-endian", action="store_true", help="synthetic file in big-endian order")
    p.add_argument("--code-size", type=int, default=20000, help="synthetic code bytes")
    p.add_argument("--identifier", default="com.example.m")
    p.add_argument("--team", default="TEAMID1234")
    p.add_argument("--special-slots", type=int, default=2)
    p.add_argument("--room", type=int, default=16384, help="bytes left for the CMS signature")
    p.add_argument("--page-exp", type=int, default=12, help="page size exponent the pages are hashed with")
    p.add_argument("--claim-page-exp", type=int, help="page size exponent written, if not the one hashed")
    p.add_argument("--hash-type", type=int, default=2)
    p.add_argument("--slot1", action="store_true", help="special slot 1 not zero")
    p.add_argument("--code-limit-delta", type=int, default=0)
    p.add_argument("--hash-offset", type=lambda s: int(s, 0), help="write this hash offset")
    p.add_argument("--no-code-signature", action="store_true", help="drop LC_CODE_SIGNATURE's type")
    p.add_argument("--dataoff", type=lambda s: int(s, 0), help="write this data offset")
    p.add_argument("--datasize", type=lambda s: int(s, 0), help="write this data size")
    p.add_argument("--blob-outside", type=lambda s: int(s, 0), help="slot whose index points outside")
    p.add_argument("--no-requirements", action="store_true")
    p.add_argument("--bad-magic", action="store_true", help="a wrong superblob magic")
    p.add_argument("--dup-slot0", action="store_true", help="an earlier bogus slot-0 entry")
    p.add_argument("--wrapper", type=int, default=0, help="bytes of content in the CMS wrapper")
    p.add_argument("--magic32", action="store_true", help="write the 32-bit magic")
    p.add_argument("--flip-page", type=int, help="flip a byte of this page after hashing")
    return p.parse_args()


class Order:
    def __init__(self, big):
        self.c = ">" if big else "<"

    def u32(self, b, off):
        return struct.unpack_from(self.c + "I", b, off)[0]

    def u64(self, b, off):
        return struct.unpack_from(self.c + "Q", b, off)[0]

    def put32(self, b, off, v):
        struct.pack_into(self.c + "I", b, off, v)

    def put64(self, b, off, v):
        struct.pack_into(self.c + "Q", b, off, v)


def synthetic(cpu, big, code_size):
    """A 64-bit Mach-O header, __TEXT and __LINKEDIT segments and an empty
    LC_CODE_SIGNATURE, the code filled with a fixed pattern."""
    o = Order(big)
    ncmds = 3
    cmds = bytearray()
    seg = bytearray(72)
    o.put32(seg, 0, LC_SEGMENT_64)
    o.put32(seg, 4, 72)
    seg[8:14] = b"__TEXT"
    o.put64(seg, 40, 0)
    o.put64(seg, 48, code_size)
    cmds += seg
    link = bytearray(72)
    o.put32(link, 0, LC_SEGMENT_64)
    o.put32(link, 4, 72)
    link[8:18] = b"__LINKEDIT"
    cmds += link
    cs = bytearray(16)
    o.put32(cs, 0, LC_CODE_SIGNATURE)
    o.put32(cs, 4, 16)
    cmds += cs
    head = bytearray(32)
    o.put32(head, 0, 0xFEEDFACF)
    o.put32(head, 4, CPU[cpu])
    o.put32(head, 8, 3 if cpu == "x86_64" else 0)  # CPU_SUBTYPE_X86_64_ALL
    o.put32(head, 12, 2)
    o.put32(head, 16, ncmds)
    o.put32(head, 20, len(cmds))
    body = bytearray(head + cmds)
    pattern = bytes((i * 7 + 3) & 0xFF for i in range(251))
    while len(body) < code_size:
        body += pattern
    del body[code_size:]
    # __LINKEDIT starts at the (16-aligned) end of the code.
    end = (code_size + 15) // 16 * 16
    body += bytes(end - code_size)
    o.put64(body, 32 + 72 + 40, end)
    return body, big


def be32(v):
    return struct.pack(">I", v)


def code_directory(a, code, requirements):
    page_exp = a.page_exp
    page = 1 << page_exp
    n_code = (len(code) + page - 1) // page
    ident = a.identifier.encode() + b"\0"
    team = a.team.encode() + b"\0" if a.team else b""
    header_size = 88
    ident_off = header_size
    team_off = ident_off + len(ident) if team else 0
    hash_off = header_size + len(ident) + len(team) + 32 * a.special_slots
    if a.hash_offset is not None:
        hash_off_written = a.hash_offset
    else:
        hash_off_written = hash_off
    length = hash_off + 32 * n_code
    special = []
    for s in range(a.special_slots, 0, -1):
        if s == 2:
            special.append(hashlib.sha256(requirements).digest())
        elif s == 1 and a.slot1:
            special.append(b"\x01" * 32)
        else:
            special.append(bytes(32))
    hashes = [hashlib.sha256(code[i * page:(i + 1) * page]).digest() for i in range(n_code)]
    cd = bytearray()
    cd += be32(0xFADE0C02) + be32(length) + be32(0x20400) + be32(0x20002)
    cd += be32(hash_off_written) + be32(ident_off) + be32(a.special_slots) + be32(n_code)
    cd += be32(len(code) + a.code_limit_delta)
    claim = a.claim_page_exp if a.claim_page_exp is not None else page_exp
    cd += bytes([32, a.hash_type, 0, claim])
    cd += be32(0)  # spare2
    cd += be32(0)  # scatter offset
    cd += be32(team_off)
    cd += be32(0)  # spare3
    cd += struct.pack(">Q", 0)  # code limit 64
    cd += struct.pack(">QQQ", 0, len(code), 1)  # exec segment base, limit, flags
    assert len(cd) == header_size
    cd += ident + team
    for h in special:
        cd += h
    for h in hashes:
        cd += h
    assert len(cd) == length
    return bytes(cd)


def main():
    a = parse_args()
    if a.synthetic:
        data, big = synthetic(a.synthetic, a.big_endian, a.code_size)
        data = bytearray(data)
    else:
        data = bytearray(open(a.input, "rb").read())
        big = struct.unpack_from(">I", data, 0)[0] == 0xFEEDFACF
    o = Order(big)
    ncmds = o.u32(data, 16)
    off = 32
    cs_at = linkedit_at = None
    for _ in range(ncmds):
        cmd, size = o.u32(data, off), o.u32(data, off + 4)
        if cmd == LC_CODE_SIGNATURE:
            cs_at = off
        if cmd == LC_SEGMENT_64 and data[off + 8:off + 18] == b"__LINKEDIT":
            linkedit_at = off
        off += size
    if cs_at is None or linkedit_at is None:
        sys.exit("layout_macho: the input has no LC_CODE_SIGNATURE or __LINKEDIT")
    if a.synthetic:
        dataoff = len(data)
    else:
        dataoff = o.u32(data, cs_at + 8)
    requirements = be32(0xFADE0C01) + be32(12) + be32(0)
    wrapper = be32(0xFADE0B01) + be32(8 + a.wrapper) + b"\x30" * a.wrapper

    # The sizes do not depend on the hashes, so the load commands are final
    # before the pages are hashed.
    probe_code = bytes(dataoff)
    cd_len = len(code_directory(a, probe_code, requirements))
    blobs_len = cd_len + len(requirements) + len(wrapper)
    entries = 3 - (1 if a.no_requirements else 0) + (1 if a.dup_slot0 else 0)
    superblob_len = 12 + 8 * entries + blobs_len
    datasize = superblob_len + a.room
    del data[dataoff:]
    o.put32(data, cs_at + 8, a.dataoff if a.dataoff is not None else dataoff)
    o.put32(data, cs_at + 12, a.datasize if a.datasize is not None else datasize)
    if a.no_code_signature:
        o.put32(data, cs_at, 0x7FFF)
    fileoff = o.u64(data, linkedit_at + 40)
    filesize = dataoff + datasize - fileoff
    o.put64(data, linkedit_at + 32, (filesize + 0x3FFF) // 0x4000 * 0x4000)
    o.put64(data, linkedit_at + 48, filesize)
    if a.magic32:
        o.put32(data, 0, 0xFEEDFACE)

    code = bytes(data[:dataoff])
    cd = code_directory(a, code, requirements)
    index = []
    pos = 12 + 8 * entries
    cd_pos = pos
    if a.dup_slot0:
        # An earlier slot-0 entry naming the requirements blob: the later
        # entry is the one that counts.
        index.append((0, pos + len(cd)))
    index.append((0, cd_pos))
    pos += len(cd)
    if not a.no_requirements:
        index.append((2, pos))
    pos += len(requirements)
    index.append((0x10000, pos))
    sb = bytearray()
    sb += be32(0xFADE0CC1 if a.bad_magic else 0xFADE0CC0) + be32(superblob_len) + be32(len(index))
    for slot, at in index:
        if a.blob_outside is not None and slot == a.blob_outside:
            at = superblob_len - 4
        sb += be32(slot) + be32(at)
    sb += cd + requirements + wrapper
    assert len(sb) == superblob_len
    data += sb + bytes(a.room)
    if a.flip_page is not None:
        data[(a.flip_page << a.page_exp) + 100] ^= 0xFF
    open(a.output, "wb").write(data)


if __name__ == "__main__":
    main()
