#!/usr/bin/env python3
"""Lays a flat installer package (a xar archive) out for signing, as a
release build does: the table of contents names an RSA and a CMS signature
with the signing chain's certificates, and the heap holds the TOC checksum,
zeroed room for both signatures and the payload file.

Switches make the faulty layouts that the signing side must refuse."""

import argparse
import base64
import hashlib
import re
import struct
import zlib


def pem_certificates(path):
    text = open(path).read()
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    return [base64.b64decode("".join(b.split())) for b in blocks]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("chain", help="PEM chain, leaf first")
    p.add_argument("output")
    p.add_argument("--algorithm", default="sha1", help="sha1, sha256, a number, or another name")
    p.add_argument("--style", help="checksum style written, if not the algorithm's")
    p.add_argument("--rsa-size", type=int, default=256)
    p.add_argument("--cms-size", type=int, default=9000)
    p.add_argument("--gap", type=int, default=0, help="bytes between the RSA and the CMS room")
    p.add_argument("--nonzero-room", action="store_true")
    p.add_argument("--cms-certs", choices=["same", "linebreaks", "none"], default="same")
    p.add_argument("--no-certs", action="store_true")
    p.add_argument("--toc-length", type=int, help="write this compressed TOC length")
    p.add_argument("--pad-toc", type=int, default=0, help="bytes of comment in the TOC")
    p.add_argument("--doctype", action="store_true", help="a DOCTYPE with entities")
    p.add_argument("--bad-checksum", action="store_true")
    p.add_argument("--offset-text", help="write this text as the checksum offset")
    p.add_argument("--payload", default="hello from the payload\n")
    a = p.parse_args()

    certs = [] if a.no_certs else pem_certificates(a.chain)
    names = {"sha1": (1, "", 20, hashlib.sha1), "sha256": (3, "sha256", 32, hashlib.sha256)}
    if a.algorithm in names:
        number, name, size, fn = names[a.algorithm]
    elif a.algorithm.isdigit():
        number, name, size, fn = int(a.algorithm), "", 20, hashlib.sha1
    else:
        number, name, size, fn = 3, a.algorithm, 32, hashlib.sha256
    style = a.style or (a.algorithm if a.algorithm in names else "sha1")

    payload = a.payload.encode()
    rsa_off = size
    cms_off = rsa_off + a.rsa_size + a.gap
    data_off = cms_off + a.cms_size

    def cert_xml(variant):
        lines = []
        for c in certs:
            b = base64.b64encode(c).decode()
            if variant == "linebreaks":
                b = "\n".join(b[i:i + 64] for i in range(0, len(b), 64))
            lines.append("<X509Certificate>%s</X509Certificate>" % b)
        return ('<KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#"><X509Data>%s</X509Data>'
                "</KeyInfo>" % "".join(lines))

    offset_text = a.offset_text if a.offset_text is not None else "0"
    doctype = ""
    if a.doctype:
        doctype = ('<!DOCTYPE xar [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">'
                   '<!ENTITY c SYSTEM "file:///etc/passwd">]>\n')
    toc = ('<?xml version="1.0" encoding="UTF-8"?>\n%s<xar>\n <toc>\n'
           '  <checksum style="%s"><offset>%s</offset><size>%d</size></checksum>\n'
           "  <creation-time>2026-01-05T10:00:00</creation-time>\n"
           '  <signature style="RSA"><offset>%d</offset><size>%d</size>%s</signature>\n'
           '  <x-signature style="CMS"><offset>%d</offset><size>%d</size>%s</x-signature>\n'
           '  <file id="1"><name>payload%s</name><type>file</type><mode>0644</mode>'
           "<data><offset>%d</offset><size>%d</size><length>%d</length>"
           '<encoding style="application/octet-stream"/>'
           '<archived-checksum style="sha1">%s</archived-checksum>'
           '<extracted-checksum style="sha1">%s</extracted-checksum></data></file>\n'
           "  <!--%s-->\n </toc>\n</xar>\n") % (
        doctype, style, offset_text, size, rsa_off, a.rsa_size, cert_xml("same"), cms_off,
        a.cms_size, cert_xml(a.cms_certs if a.cms_certs != "none" else "same")
        if a.cms_certs != "none" else "", "&b;" if a.doctype else "", data_off, len(payload),
        len(payload), hashlib.sha1(payload).hexdigest(), hashlib.sha1(payload).hexdigest(),
        "x" * a.pad_toc)
    raw = toc.encode()
    compressed = zlib.compress(raw, 9)
    checksum = fn(compressed).digest()[:size]
    if a.bad_checksum:
        checksum = bytes([checksum[0] ^ 1]) + checksum[1:]
    name_field = name.encode()
    header_size = 28 + ((len(name_field) + 1 + 3) // 4 * 4 if name_field else 0)
    header = b"xar!" + struct.pack(">HHQQI", header_size, 1,
                                   a.toc_length if a.toc_length is not None else len(compressed),
                                   len(raw), number)
    header += name_field + bytes(header_size - 28 - len(name_field))
    room = bytearray(a.rsa_size + a.gap + a.cms_size)
    if a.nonzero_room:
        room[len(room) // 2] = 1
    with open(a.output, "wb") as f:
        f.write(header + compressed + checksum + bytes(room) + payload)


if __name__ == "__main__":
    main()
