#!/bin/sh
# Makes the test PKI in the folder $1 with the openssl tool: a root, a
# "Developer ID Certification Authority" below it, an RSA leaf and an ECDSA
# leaf, a time-stamp CA and a TSA certificate with a critical timeStamping
# usage (and an expired copy), an outside root, and the configurations of
# `openssl ts -reply`.
set -eu
d=$1
mkdir -p "$d"
cd "$d"
cat > ext.cnf <<'CNF'
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
[tsa]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
CNF
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:"$2" -out "$1" 2>/dev/null; }
ca_cert() { # name subject issuer-name ext
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "$5" -days 3650 \
    -extfile ext.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}
key root.key 2048
openssl req -x509 -new -key root.key -subj "/CN=Test Root CA/O=Acme Test" -days 3650 \
  -set_serial 1 -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem 2>/dev/null
key ca.key 2048
ca_cert ca "/CN=Developer ID Certification Authority/O=Acme Test" root ca 2
key leaf.key 2048
ca_cert leaf "/CN=Developer ID Application: Acme (TEAMID1234)/OU=TEAMID1234/O=Acme" ca leaf 3
openssl pkey -in leaf.key -pubout -out leafpub.pem
key other.key 2048
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key 2>/dev/null
ca_cert ec "/CN=Developer ID Application: EC/O=Acme" ca leaf 4
key tsaca.key 2048
ca_cert tsaca "/CN=Test Time-Stamp CA/O=Acme Test" root ca 5
key tsa.key 2048
ca_cert tsa "/CN=Test TSA/O=Acme Test" tsaca tsa 6
key outside.key 2048
openssl req -x509 -new -key outside.key -subj "/CN=Outside Root" -days 3650 -set_serial 9 \
  -addext "basicConstraints=critical,CA:TRUE" -out outside.pem 2>/dev/null
# The TSA's certificate once more, expired a day before it was issued.
openssl x509 -req -in tsa.csr -CA tsaca.pem -CAkey tsaca.key -set_serial 8 -days -1 \
  -extfile ext.cnf -extensions tsa -out tsaold.pem 2>/dev/null
cat leaf.pem ca.pem root.pem > chain.pem
cat tsa.pem tsaca.pem > tsachain.pem
cat > ts.cnf <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = $PWD
serial = \$dir/tsaserial
signer_cert = \$dir/tsa.pem
certs = \$dir/tsachain.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
sed "s|signer_cert = .*|signer_cert = $PWD/tsaold.pem|" ts.cnf > ts-old.cnf
echo 01 > tsaserial
