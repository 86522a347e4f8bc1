// The vault use schema as the fake's registry reads it: canonical JSON names
// and full names.
//   node --test tests/fakeservice/test/   (QO_SCHEMA names the descriptor set)
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import { create, createFileRegistry, fromBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const registry = createFileRegistry(
  fromBinary(FileDescriptorSetSchema, fs.readFileSync(process.env.QO_SCHEMA)));

// Every field of the vault use and online vault packages by JSON name.
function fieldsByJsonName() {
  const out = new Map();
  for (const type of registry) {
    if (type.kind !== "message") continue;
    if (!/^quellora\.(vaultuse|onlinevault)\.v1\./.test(type.typeName)) continue;
    for (const field of type.fields) {
      if (!out.has(field.jsonName)) out.set(field.jsonName, []);
      out.get(field.jsonName).push([type, field]);
    }
  }
  return out;
}

test("canonical JSON uses the default lowerCamel names, digits in place", () => {
  const byName = fieldsByJsonName();
  const names = [
    "createSaml2Idp", "createSaml2Sp", "createTotp", "mintTotpCode", "assertWebauthn",
    "continueOnError", "becauseStep", "fromStep", "encryptionKeyId", "targetEmail", "linkUrl",
    "csrDer", "x509SignCert", "envelopeRecipient", "resourceDisplayName", "awsSaml2", "gcpOidc",
    "samlProviderArn", "serviceAccountEmail", "accessTokenLifetime", "vaultIssuanceId", "asOf",
    "changedAt", "recordId", "leaseId", "rpId", "devicePart", "issuingCertificateSha256",
    "maxPathLen", "activelyNotifyEnclaveIds", "clusterIdentityVertex",
  ];
  for (const name of names) {
    assert.ok(byName.has(name), name);
    // A message with the field set writes it under that name.
    const [type, field] = byName.get(name)[0];
    const init = field.oneof
      ? { [field.oneof.localName]: { case: field.localName, value: valueFor(field) } }
      : { [field.localName]: valueFor(field) };
    const json = toJson(type, create(type, init), { registry });
    assert.ok(Object.hasOwn(json, name), `${type.typeName}: ${JSON.stringify(json)}`);
  }
});

function valueFor(field) {
  if (field.fieldKind === "list") return [field.listKind === "scalar" ? scalar(field.scalar) : {}];
  if (field.fieldKind === "message") return {};
  if (field.fieldKind === "enum") return 1;
  return scalar(field.scalar);
}

function scalar(kind) {
  // ScalarType: 8 bool, 9 string, 12 bytes; the others are numbers.
  if (kind === 8) return true;
  if (kind === 9) return "x";
  if (kind === 12) return new Uint8Array([1]);
  return 1;
}

test("the twins of other packages have their own full names", () => {
  for (const name of [
    "quellora.vaultuse.v1.WatchTicketRequest", "dadovizorevorire.qodaemon.v1.WatchTicketRequest",
    "quellora.onlinevault.v1.VaultSeedPullParams", "quellora.vaultuse.v1.PasskeyLease",
  ]) {
    assert.ok(registry.getMessage(name), name);
  }
  for (const name of [
    "quellora.vaultuse.v1.OpenpgpExpiryTarget", "quellora.proposalbuilder.v1.OpenpgpExpiryTarget",
  ]) {
    assert.ok(registry.getEnum(name), name);
  }
  const service = registry.getService("quellora.vaultuse.v1.VaultUseService");
  assert.equal(service.methods.length, 60);
  assert.deepEqual(
    service.methods.filter((m) => m.methodKind !== "unary").map((m) => m.name), ["WatchTicket"]);
});
