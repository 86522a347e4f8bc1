# Reads JSON {alg, sig, msg, pub} (base64) on stdin and prints whether
# python3-cryptography verifies the signature: "ed448" (pub the raw 57
# bytes) or "secp256k1" (pub a SEC 1 point, sig DER ECDSA over SHA-256).
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed448

req = json.load(sys.stdin)
sig, msg, pub = (base64.b64decode(req[k]) for k in ("sig", "msg", "pub"))
try:
    if req["alg"] == "ed448":
        ed448.Ed448PublicKey.from_public_bytes(pub).verify(sig, msg)
    elif req["alg"] == "secp256k1":
        key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256K1(), pub)
        key.verify(sig, msg, ec.ECDSA(hashes.SHA256()))
    else:
        print("unknown algorithm " + req["alg"])
        sys.exit(2)
    print("valid")
except InvalidSignature:
    print("invalid")
