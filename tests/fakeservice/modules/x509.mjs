// X.509 authorities and SAML identity providers on @peculiar/x509 over
// WebCrypto: CreateX509CA (self-signed), CreateX509SubCA (issued by its
// parent), CreateX509PendingCA (a certificate request for another issuer),
// AdoptX509Certificate (the issuer's answer), SignX509Cert (a leaf from a
// request) and CreateSAML2IDP (a signing certificate over the request's
// two times). Keys and certificates stay here by record id; the material
// control (modules/keys.mjs) shows a record's certificate, chain and
// request in PEM.
import "reflect-metadata";

import { webcrypto } from "node:crypto";

import * as x509 from "@peculiar/x509";
import { create, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { registerMaker } from "./vaultuse.mjs";

x509.cryptoProvider.set(webcrypto);

const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
const pemOf = (label, der) => {
  const body = Buffer.from(der).toString("base64").match(/.{1,64}/g).join("\n");
  return `-----BEGIN ${label}-----\n${body}\n-----END ${label}-----\n`;
};

const kAlgorithms = {
  CA_KEY_ALGORITHM_ECDSA_P256: { name: "ECDSA", namedCurve: "P-256", hash: "SHA-256" },
  CA_KEY_ALGORITHM_ECDSA_P384: { name: "ECDSA", namedCurve: "P-384", hash: "SHA-384" },
  CA_KEY_ALGORITHM_RSA_4096: { name: "RSASSA-PKCS1-v1_5", modulusLength: 4096,
                               publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-256" },
};

// A NameParams (canonical JSON) as an X.509 name: C, ST, L, O, OU, CN.
function nameOf(subject) {
  const out = [];
  const add = (type, values) => {
    for (const v of values ?? []) out.push({ [type]: [v] });
  };
  add("C", subject?.country);
  add("ST", subject?.province);
  add("L", subject?.locality);
  add("O", subject?.organization);
  add("OU", subject?.organizationalUnit);
  if (subject?.commonName) out.push({ CN: [subject.commonName] });
  return new x509.Name(out);
}

const serial = () => Buffer.from(webcrypto.getRandomValues(new Uint8Array(12))).toString("hex")
  .replace(/^[89a-f]/, "1");

export function register(fake) {
  const cas = new Map(); // record id -> {keys, alg, cert, chain [der], pathLen, pending, csr}
  fake.onReset(() => cas.clear());
  const failed = (message) => new ConnectError(message, Code.FailedPrecondition);
  const invalid = (message) => new ConnectError(message, Code.InvalidArgument);

  async function newKeys(algorithm) {
    const alg = kAlgorithms[algorithm ?? "CA_KEY_ALGORITHM_ECDSA_P256"] ??
      kAlgorithms.CA_KEY_ALGORITHM_ECDSA_P256;
    const keys = await webcrypto.subtle.generateKey(alg, true, ["sign", "verify"]);
    return { keys, alg };
  }
  const caExtensions = async (publicKey, pathLen) => [
    new x509.BasicConstraintsExtension(true, pathLen, true),
    new x509.KeyUsagesExtension(x509.KeyUsageFlags.keyCertSign | x509.KeyUsageFlags.cRLSign, true),
    await x509.SubjectKeyIdentifierExtension.create(publicKey),
  ];
  const pathLenOf = (base) => (base.maxPathLen === undefined ? undefined : Number(base.maxPathLen));
  // The CAParams (canonical JSON) of a CA.
  const paramsOf = (ca, subject) => ({
    subject: subject ?? {},
    certificates: ca.cert ? [{ certificateDer: b64(ca.cert.rawData), chainDer: ca.chain.map(b64) }] : [],
    csrDer: ca.csr ? b64(ca.csr.rawData) : "",
  });
  // The material control's view of a CA.
  const materialOf = (ca) => ({
    certificate: ca.cert ? ca.cert.toString("pem") + "\n" : "",
    chain: ca.chain.map((der) => pemOf("CERTIFICATE", der)),
    csr: ca.csr ? pemOf("CERTIFICATE REQUEST", ca.csr.rawData) : "",
  });

  function parentOf(base) {
    const parent = cas.get(base.parentCaId ?? "");
    if (!parent) throw failed(`${base.parentCaId ?? ""} is no CA here`);
    if (parent.pending) throw failed("the parent CA is pending: it has no certificate yet");
    if (parent.pathLen === 0) throw failed("the parent CA's path length is 0: it issues no CA");
    return parent;
  }

  // Registers the CA of the record the create is making.
  const made = (ca, subject) => ({
    kind: "x509-ca",
    params: paramsOf(ca, subject),
    material: materialOf(ca),
    bind: (id) => cas.set(id, ca),
  });

  registerMaker(fake, "CreateX509CA", {
    make: async (request) => {
      const base = request.base ?? {};
      const { keys, alg } = await newKeys(base.algorithm);
      const pathLen = pathLenOf(base);
      const cert = await x509.X509CertificateGenerator.createSelfSigned({
        serialNumber: serial(), name: nameOf(base.subject), notBefore: new Date(base.notBefore),
        notAfter: new Date(base.notAfter), signingAlgorithm: alg, keys,
        extensions: await caExtensions(keys.publicKey, pathLen),
      });
      return made({ keys, alg, cert, chain: [], pathLen, pending: false }, base.subject);
    },
  });

  registerMaker(fake, "CreateX509SubCA", {
    check: (request) => {
      parentOf(request.base ?? {});
    },
    make: async (request) => {
      const base = request.base ?? {};
      const parent = parentOf(base);
      const { keys, alg } = await newKeys(base.algorithm);
      const pathLen = pathLenOf(base);
      const cert = await x509.X509CertificateGenerator.create({
        serialNumber: serial(), subject: nameOf(base.subject), issuer: parent.cert.subject,
        notBefore: new Date(base.notBefore), notAfter: new Date(base.notAfter),
        signingAlgorithm: parent.alg, publicKey: keys.publicKey, signingKey: parent.keys.privateKey,
        extensions: await caExtensions(keys.publicKey, pathLen),
      });
      const chain = [new Uint8Array(parent.cert.rawData), ...parent.chain];
      return made({ keys, alg, cert, chain, pathLen, pending: false }, base.subject);
    },
  });

  registerMaker(fake, "CreateX509PendingCA", {
    make: async (request) => {
      const base = request.base ?? {};
      const { keys, alg } = await newKeys(base.algorithm);
      const csr = await x509.Pkcs10CertificateRequestGenerator.create({
        name: nameOf(base.subject), keys, signingAlgorithm: alg,
      });
      return made({ keys, alg, cert: null, chain: [], pathLen: pathLenOf(base), pending: true, csr },
                  base.subject);
    },
  });

  registerMaker(fake, "AdoptX509Certificate", {
    check: async (request) => {
      const base = request.base ?? {};
      const ca = cas.get(base.caId ?? "");
      if (!ca) throw failed(`${base.caId ?? ""} is no CA here`);
      const ders = base.certificatesDer ?? [];
      if (ders.length === 0) throw invalid("name the CA's certificate");
      let cert;
      try {
        cert = new x509.X509Certificate(fromB64(ders[0]));
      } catch (e) {
        throw invalid(`the first certificate does not read: ${e.message}`);
      }
      const spki = Buffer.from(await webcrypto.subtle.exportKey("spki", ca.keys.publicKey));
      if (!Buffer.from(cert.publicKey.rawData).equals(spki)) {
        throw invalid("the first certificate does not hold the CA's key");
      }
    },
    make: (request, record) => {
      const base = request.base ?? {};
      const ca = cas.get(base.caId ?? "");
      const ders = (base.certificatesDer ?? []).map(fromB64);
      ca.cert = new x509.X509Certificate(ders[0]);
      ca.chain = ders.slice(1);
      ca.pending = false;
      record.node.material = materialOf(ca);
      record.node.revision = 2;
      return { secretId: record.node.id, revision: 2 };
    },
  });

  registerMaker(fake, "SignX509Cert", {
    check: async (request) => {
      const base = request.base ?? {};
      const ca = cas.get(base.caId ?? "");
      if (!ca) throw failed(`${base.caId ?? ""} is no CA here`);
      if (ca.pending) throw failed("the CA is pending: it has no certificate yet");
      let csr;
      try {
        csr = new x509.Pkcs10CertificateRequest(fromB64(base.csrDer));
      } catch (e) {
        throw invalid(`the request does not read: ${e.message}`);
      }
      if (!(await csr.verify())) throw invalid("the request's signature does not verify");
    },
    make: async (request) => {
      const base = request.base ?? {};
      const ca = cas.get(base.caId ?? "");
      const csr = new x509.Pkcs10CertificateRequest(fromB64(base.csrDer));
      const extensions = [new x509.BasicConstraintsExtension(false, undefined, true)];
      const sans = csr.getExtension("2.5.29.17");
      if (sans) extensions.push(sans);
      const leaf = await x509.X509CertificateGenerator.create({
        serialNumber: serial(), subject: csr.subject, issuer: ca.cert.subject,
        notBefore: new Date(base.notBefore), notAfter: new Date(base.notAfter),
        signingAlgorithm: ca.alg, publicKey: await csr.publicKey.export(),
        signingKey: ca.keys.privateKey, extensions,
      });
      const chain = [new Uint8Array(ca.cert.rawData), ...ca.chain];
      const schema = fake.registry.getMessage("quellora.enclaveservices.x509.v1.SignCertificateResult");
      return toBinary(schema, create(schema, { certificateDer: new Uint8Array(leaf.rawData), chainDer: chain }));
    },
  });

  registerMaker(fake, "CreateSAML2IDP", {
    make: async (request) => {
      const base = request.base ?? {};
      const { keys, alg } = await newKeys("CA_KEY_ALGORITHM_ECDSA_P256");
      const cert = await x509.X509CertificateGenerator.createSelfSigned({
        serialNumber: serial(), name: `CN=${base.common?.name ?? "idp"}`,
        notBefore: new Date(base.notBefore), notAfter: new Date(base.notAfter),
        signingAlgorithm: alg, keys,
      });
      return { kind: "saml2-idp", material: { certificate: cert.toString("pem") + "\n", chain: [] } };
    },
  });
}
