// Connected-app sign-ins: what SignInConnectedApp releases when no
// /_control/output is set, made from the app record's params (as POST
// /_control/records stored them) and the request's input. An OIDC app gets
// an ES256 JWT from one P-256 key per run of the fake; a SAML app gets a
// response from fixtures/saml2_response.xml with its blanks filled. An AWS
// app (a SAML app whose layout carries AWS's attributes, an OIDC app whose
// audience is STS's) gets what AWS STS takes: a SAML response from
// fixtures/aws_saml_response.xml with NotOnOrAfter and the layout's
// attributes, or a JWT with the layout's claims, both for the caller's
// e-mail as the requester.
//
// Controls (JSON, under /_control/):
//   GET  jwks                   the key that signs every token, as a JWK set
//   POST signin-app {mode, ttl_s}   how AWS apps' sign-ins come out from now on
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
const kAWSResponseTemplate = fs.readFileSync(path.join(here, "..", "fixtures", "aws_saml_response.xml"), "utf8");
const kAWSAttributes = "https://aws.amazon.com/SAML/Attributes/";
const kAWSAudience = "sts.amazonaws.com";
const kAWSSourceIdentity = "https://aws.amazon.com/source_identity";
// What POST /_control/signin-app may ask of AWS apps' sign-ins.
const kModes = ["ok", "ttl", "cut", "no-source-identity", "numeric-source-identity", "two-part",
  "neither", "garbage"];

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

  // --- AWS apps ---

  const aws = { mode: "ok", ttl_s: null };
  fake.onReset(() => {
    aws.mode = "ok";
    aws.ttl_s = null;
  });
  fake.control("POST", "/signin-app", async (body) => {
    const mode = body?.mode ?? "ok";
    if (!kModes.includes(mode)) throw { status: 400, message: `signin-app mode is one of ${kModes.join(", ")}` };
    const ttl = body?.ttl_s;
    if (ttl !== undefined && ttl !== null && !Number.isInteger(ttl)) {
      throw { status: 400, message: "signin-app ttl_s is a whole number of seconds" };
    }
    aws.mode = mode;
    aws.ttl_s = ttl ?? null;
    return { mode: aws.mode, ttl_s: aws.ttl_s };
  });

  const isAWSSAML = (params) =>
    (params.saml2?.layout?.attributes ?? []).some((a) => String(a.name ?? "").startsWith(kAWSAttributes));
  const isAWSOIDC = (params) =>
    params.oidc !== undefined && textOf(params, params.oidc?.layout?.audience) === kAWSAudience;

  // The e-mail of the person who asked: the caller of the call (or of the
  // call that made the ticket), as the session the fake issued names them.
  function requesterOf(note) {
    let subject = note?.subject;
    if (subject === undefined && note?.name !== undefined) {
      subject = fake.calls.find((c) => c.ticket === note.name)?.subject;
    }
    if (subject === undefined) return kSampleRequester;
    for (const user of fake.auth?.state?.sessions?.values() ?? []) {
      if (user.sub === subject && user.email) return user.email;
    }
    return kSampleRequester;
  }

  // The seconds of a duration field: the input's value, else the fixed
  // value or the default.
  function durationSeconds(params, input, name) {
    const asked = (input.values ?? []).find((v) => v.name === name)?.durationValue?.value;
    if (asked !== undefined) return secondsOf(asked);
    const field = (params.fields ?? []).find((f) => f.name === name)?.durationField ?? {};
    const fixed = field.fixed?.value ?? field.modifiable?.defaultValue?.value;
    return fixed !== undefined ? secondsOf(fixed) : 3600;
  }

  // The text of an expression for one sign-in: fixed and derived texts, the
  // requester, the input's value of a modifiable field (else its default),
  // the sign-in's id, durations in seconds.
  function signInText(params, expr, at) {
    const fields = new Map((params.fields ?? []).map((f) => [f.name, f]));
    let out = "";
    for (const part of expr?.parts ?? []) {
      if (part.text !== undefined) out += part.text;
      if (part.durationSeconds?.name !== undefined) {
        out += String(durationSeconds(params, at.input, part.durationSeconds.name));
      }
      const ref = part.field?.name;
      if (ref === undefined) continue;
      const s = fields.get(ref)?.stringField ?? {};
      if (s.fixed) out += s.fixed.value ?? "";
      else if (s.derivedText) out += s.derivedText.value ?? "";
      else if (s.requester) out += at.requester;
      else if (s.derived) out += at.id;
      else if (s.modifiable) {
        const given = (at.input.values ?? []).find((v) => v.name === ref)?.stringValue;
        out += given !== undefined ? (given.value ?? "") : (s.modifiable.defaultValue?.value ?? "");
      }
    }
    return out;
  }

  function awsSAMLResult(params, input, requester) {
    const layout = params.saml2?.layout ?? {};
    const acs = input.saml2?.acs || firstPostACS(params) || kDefaultACS;
    const now = Date.now();
    const at = { input, requester, id: randomBytes(16).toString("hex") };
    const stamp = (ms) => new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
    const inResponseTo = input.saml2?.inResponseTo ?? "";
    const fill = {
      ID: "_" + at.id,
      IssueInstant: stamp(now),
      NotOnOrAfter: stamp(now + 1000 * (aws.mode === "ttl" && aws.ttl_s !== null ? aws.ttl_s : kDefaultLifetime)),
      Destination: acs,
      Issuer: fake.url + "/saml2",
      Audience: layout.audience?.fixed ?? params.saml2?.binding?.spMetadata?.entityDescriptor?.entityId ?? "",
      NameIDFormat: signInText(params, layout.nameId?.format, at),
      NameID: signInText(params, layout.nameId?.value, at),
    };
    // The layout's attributes, one element each, in the template's indent.
    const attributes = (layout.attributes ?? []).map((a) =>
      `<saml:Attribute Name="${xmlEscape(a.name ?? "")}">\n` +
      `        <saml:AttributeValue>${xmlEscape(signInText(params, a.value, at))}</saml:AttributeValue>\n` +
      "      </saml:Attribute>").join("\n      ");
    let xml = kAWSResponseTemplate.replace(/\{\{InResponseTo\}\}/g,
      inResponseTo === "" ? "" : ` InResponseTo="${xmlEscape(inResponseTo)}"`);
    xml = xml.replace(/\{\{(\w+)\}\}/g, (_, k) => (k === "Attributes" ? attributes : xmlEscape(fill[k] ?? "")));
    if (aws.mode === "cut") xml = xml.slice(0, Math.floor(xml.length / 2));
    return { saml2: { samlResponseXml: Buffer.from(xml, "utf8").toString("base64"), acs } };
  }

  // Sets a claim at its path, making the objects on the way.
  function setClaim(claims, pathOf, value) {
    let at = claims;
    for (const key of pathOf.slice(0, -1)) {
      if (typeof at[key] !== "object" || at[key] === null || Array.isArray(at[key])) at[key] = {};
      at = at[key];
    }
    at[pathOf[pathOf.length - 1]] = value;
  }

  function awsOIDCResult(params, input, requester) {
    const layout = params.oidc?.layout ?? {};
    const iat = Math.floor(Date.now() / 1000);
    const lifetime = aws.mode === "ttl" && aws.ttl_s !== null ? aws.ttl_s : lifetimeOf(params, input);
    const at = { input, requester, id: randomBytes(16).toString("hex") };
    const claims = {
      iss: params.oidc?.binding?.issuer || fake.url + "/wif",
      sub: signInText(params, layout.subject, at),
      aud: signInText(params, layout.audience, at),
      iat, nbf: iat, exp: iat + lifetime,
      jti: at.id,
    };
    for (const claim of layout.claims ?? []) {
      const pathOf = claim.path ?? [];
      if (pathOf.length === 0) continue;
      const text = signInText(params, claim.value, at);
      setClaim(claims, pathOf, claim.wrapInList ? [text] : text);
    }
    if (aws.mode === "no-source-identity") delete claims[kAWSSourceIdentity];
    if (aws.mode === "numeric-source-identity") claims[kAWSSourceIdentity] = 1234;
    const header = { alg: "ES256", typ: "JWT", kid };
    const signing = b64url(JSON.stringify(header)) + "." + b64url(JSON.stringify(claims));
    const signature = b64url(p256.sign(new TextEncoder().encode(signing), secretKey, { prehash: true }));
    let token = signing + "." + signature;
    if (aws.mode === "two-part") token = signing;
    if (aws.mode === "cut") token = signing + "." + signature.slice(0, Math.floor(signature.length / 2));
    return { oidc: { token, expiresAt: new Date(claims.exp * 1000).toISOString() } };
  }

  // An AWS app's sign-in as the mode asks; null for other apps.
  function awsResult(params, input, note) {
    const saml = input.saml2 !== undefined;
    if (saml ? !isAWSSAML(params) : !isAWSOIDC(params)) return null;
    if (aws.mode === "garbage") return Uint8Array.from([0x0a, 0x05, 0x01]);
    if (aws.mode === "neither") return { saml2: { acs: firstPostACS(params) || kDefaultACS } };
    const requester = requesterOf(note);
    return saml ? awsSAMLResult(params, input, requester) : awsOIDCResult(params, input, requester);
  }

  registerMaker(fake, "SignInConnectedApp", { make: (request, record, at, note) => {
    const params = paramsOf(record);
    const input = request?.base?.input ?? {};
    const result = awsResult(params, input, note) ??
      (input.saml2 !== undefined ? saml2Result(params, input) : oidcResult(params, input));
    if (result instanceof Uint8Array) return result;
    const schema = message("SignInAppResult");
    return toBinary(schema, fromJson(schema, result, { registry: fake.registry }));
  } });
}
