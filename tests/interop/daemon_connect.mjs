// Calls a running qo daemon over its Unix socket with the Connect authors'
// own Node client, once in the JSON format and once in the binary one, and
// prints one JSON line with what each call gave:
//   {"json": {...}, "binary": {...}}
// each holding "status" (the StatusResponse as canonical JSON, or the error)
// and "watch" (the WatchTicket messages and the error that ended the stream).
//
//   node daemon_connect.mjs --descriptors <set.binpb> --socket <path>
//        [--ticket <id>]
import { readFileSync } from "node:fs";
import { parseArgs } from "node:util";

import { createClient, ConnectError } from "@connectrpc/connect";
import { createConnectTransport } from "@connectrpc/connect-node";
import { createFileRegistry, fromBinary, toJson } from "@bufbuild/protobuf";
import { FileDescriptorSetSchema } from "@bufbuild/protobuf/wkt";

const { values } = parseArgs({
  options: {
    descriptors: { type: "string" },
    socket: { type: "string" },
    ticket: { type: "string", default: "" },
  },
});

const set = fromBinary(FileDescriptorSetSchema, readFileSync(values.descriptors));
const registry = createFileRegistry(set);
const service = registry.getService("dadovizorevorire.qodaemon.v1.DaemonService");
if (!service) throw new Error("DaemonService is not in the descriptor set");
const method = (name) => service.methods.find((m) => m.name === name);

function errorOf(err) {
  const e = ConnectError.from(err);
  return { code: e.code, message: e.rawMessage };
}

async function callAll(useBinaryFormat) {
  const transport = createConnectTransport({
    baseUrl: "http://qo-daemon",
    httpVersion: "1.1",
    useBinaryFormat,
    nodeOptions: { socketPath: values.socket },
  });
  const client = createClient(service, transport);
  const out = {};
  try {
    const status = await client.status({});
    out.status = { response: toJson(method("Status").output, status, { registry }) };
  } catch (err) {
    out.status = { error: errorOf(err) };
  }
  const watch = { messages: [] };
  try {
    for await (const event of client.watchTicket({ id: values.ticket })) {
      watch.messages.push(toJson(method("WatchTicket").output, event, { registry }));
    }
  } catch (err) {
    watch.error = errorOf(err);
  }
  out.watch = watch;
  return out;
}

const json = await callAll(false);
const binary = await callAll(true);
process.stdout.write(JSON.stringify({ json, binary }) + "\n");
