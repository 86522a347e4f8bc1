// Connected-app sign-ins: what SignInConnectedApp releases when no
// /_control/output is set, made from the app record's params (as POST
// /_control/records stored them) and the request's input. An OIDC app gets
// an ES256 JWT from one P-256 key per run of the fake; a SAML app gets a
// response from fixtures/saml2_response.xml with its blanks filled.
//
// Controls (JSON, under /_control/):
//   GET jwks   the key that signs every token, as a JWK set
import { p256 } from "@noble/curves/nist.js";
import { create, fromBinary, fromJson, toBinary, toJson } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { registerMaker } from "./vaultuse.mjs";

const kPackage = "quellora.enclaveservices.connectedapp.v1";
const kDefaultLifetime = 300;
const kDefaultACS = "https://sp.example.test/acs";
const kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
const kSampleRequester = "someone@example.test";
const here = path.dirname(fileURLToPath(import.meta.url));
const kResponseTemplate = fs.readFileSync(path.join(here, "..", "fixtures", "saml2_response.xml"), "utf8");

const b64url = (bytes) => Buffer.from(bytes).toString("base64url");

// Seconds of a canonical JSON Duration ("5400s", "-1.500s").
const secondsOf = (text) => (typeof text === "string" && text.endsWith("s") ? Number(text.slice(0, -1)) : NaN);

const xmlEscape = (text) => String(text).replace(/[&<>"']/g, (c) => ({
  "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;",
}[c]));

export function register(fake) {
  const secretKey = p256.utils.randomSecretKey();
  const publicKey = p256.getPublicKey(secretKey, false);
  const jwk = { kty: "EC", crv: "P-256", x: b64url(publicKey.slice(1, 33)), y: b64url(publicKey.slice(33, 65)) };
  // RFC 7638: SHA-256 over the required members in lexicographic order.
  const kid = b64url(createHash("sha256")
    .update(JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y })).digest());

  fake.control("GET", "/jwks", async () => ({
    keys: [{ ...jwk, kid, alg: "ES256", use: "sig" }],
  }));

  const message = (name) => fake.registry.getMessage(`${kPackage}.${name}`);

  function paramsOf(record) {
    const b64 = record?.node?.paramsB64;
    if (!b64) throw new ConnectError("the app record has no params", Code.FailedPrecondition);
    const schema = message("ConnectedAppParams");
    try {
      return toJson(schema, fromBinary(schema, Buffer.from(b64, "base64")), { registry: fake.registry });
    } catch (e) {
      throw new ConnectError(`the app's params do not decode: ${e.message}`, Code.FailedPrecondition);
    }
  }

  // The text an expression gives from fixed values; a requester's part is a
  // sample address.
  function textOf(params, expr) {
    const fields = new Map((params.fields ?? []).map((f) => [f.name, f]));
    let out = "";
    for (const part of expr?.parts ?? []) {
      if (part.text !== undefined) out += part.text;
      const ref = part.field?.name;
      if (ref === undefined) continue;
      const s = fields.get(ref)?.stringField ?? {};
      if (s.fixed) out += s.fixed.value ?? "";
      else if (s.derivedText) out += s.derivedText.value ?? "";
      else if (s.requester) out += kSampleRequester;
    }
    return out;
  }

  // The token's lifetime in seconds: the input's value for the layout's
  // lifetime field (whole minutes within its range), else the field's fixed
  // value or default, else five minutes.
  function lifetimeOf(params, input) {
    const name = params.oidc?.layout?.lifetime?.field?.name;
    if (name === undefined) return kDefaultLifetime;
    const field = (params.fields ?? []).find((f) => f.name === name)?.durationField ?? {};
    const asked = (input.values ?? []).find((v) => v.name === name)?.durationValue;
    if (asked) {
      const seconds = secondsOf(asked.value ?? "0s");
      const range = field.modifiable?.range ?? {};
      const low = range.min !== undefined ? secondsOf(range.min) : 0;
      const high = range.max !== undefined ? secondsOf(range.max) : Infinity;
      if (!field.modifiable || !Number.isFinite(seconds) || seconds < low || seconds > high ||
          seconds % 60 !== 0) {
        throw new ConnectError("the duration is outside the app's range", Code.InvalidArgument);
      }
      return seconds;
    }
    const fixed = field.fixed?.value ?? field.modifiable?.defaultValue?.value;
    return fixed !== undefined ? secondsOf(fixed) : kDefaultLifetime;
  }

  function oidcResult(params, input) {
    const layout = params.oidc?.layout ?? {};
    const lifetime = lifetimeOf(params, input);
    const iat = Math.floor(Date.now() / 1000);
    const claims = {
      iss: params.oidc?.binding?.issuer || fake.url + "/wif",
      sub: textOf(params, layout.subject),
      aud: textOf(params, layout.audience),
      iat, nbf: iat, exp: iat + lifetime,
      jti: randomBytes(16).toString("hex"),
    };
    const header = { alg: "ES256", typ: "JWT", kid };
    const signing = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
    const signature = p256.sign(new TextEncoder().encode(signing), secretKey, { prehash: true });
    return {
      oidc: { token: signing + "." + b64url(signature), expiresAt: new Date(claims.exp * 1000).toISOString() },
    };
  }

  function firstPostACS(params) {
    const descriptors = params.saml2?.binding?.spMetadata?.entityDescriptor?.spSsoDescriptor ?? [];
    for (const d of descriptors) {
      for (const acs of d.assertionConsumerService ?? []) {
        if (acs.base?.binding === kPostBinding && acs.base?.location) return acs.base.location;
      }
    }
    return "";
  }

  function saml2Result(params, input) {
    const layout = params.saml2?.layout ?? {};
    const acs = input.saml2?.acs || firstPostACS(params) || kDefaultACS;
    const audience = layout.audience?.fixed ??
      params.saml2?.binding?.spMetadata?.entityDescriptor?.entityId ?? "";
    const inResponseTo = input.saml2?.inResponseTo ?? "";
    const fill = {
      ID: "_" + randomBytes(16).toString("hex"),
      IssueInstant: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
      Destination: acs,
      Issuer: fake.url + "/saml2",
      Audience: audience,
      NameID: textOf(params, layout.nameId?.value),
    };
    let xml = kResponseTemplate.replace(/\{\{InResponseTo\}\}/g,
      inResponseTo === "" ? "" : ` InResponseTo="${xmlEscape(inResponseTo)}"`);
    xml = xml.replace(/\{\{(\w+)\}\}/g, (_, k) => xmlEscape(fill[k] ?? ""));
    return { saml2: { samlResponseXml: Buffer.from(xml, "utf8").toString("base64"), acs } };
  }

  registerMaker(fake, "SignInConnectedApp", { make: (request, record) => {
    const params = paramsOf(record);
    const input = request?.base?.input ?? {};
    const result = input.saml2 !== undefined ? saml2Result(params, input) : oidcResult(params, input);
    const schema = message("SignInAppResult");
    return toBinary(schema, fromJson(schema, result, { registry: fake.registry }));
  } });
}
