// Wallets: Bitcoin (secp256k1, PSBTs signed with @scure/btc-signer),
// Ethereum (secp256k1, EIP-1559 envelopes) and Solana (Ed25519) records
// whose keys come from fake.keys. A created wallet's material holds its
// address: btc p2wpkh bech32 or p2pkh base58check for its network, eth
// EIP-55, sol base58 of the public key.
import { secp256k1 } from "@noble/curves/secp256k1.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { keccak_256 } from "@noble/hashes/sha3.js";
import * as btc from "@scure/btc-signer";
import { create, toBinary } from "@bufbuild/protobuf";
import { Code, ConnectError } from "@connectrpc/connect";

import { registerMaker } from "./vaultuse.mjs";

const fromB64 = (text) => new Uint8Array(Buffer.from(text ?? "", "base64"));
const invalid = (message) => new ConnectError(message, Code.InvalidArgument);

const kBitcoinNetworks = {
  WELL_KNOWN_NETWORK_MAINNET: btc.NETWORK,
  WELL_KNOWN_NETWORK_TESTNET4: btc.TEST_NETWORK,
  WELL_KNOWN_NETWORK_SIGNET: btc.TEST_NETWORK,
  WELL_KNOWN_NETWORK_REGTEST: { bech32: "bcrt", pubKeyHash: 0x6f, scriptHash: 0xc4, wif: 0xef },
};
const kEthereumChains = {
  WELL_KNOWN_NETWORK_MAINNET: 1n, WELL_KNOWN_NETWORK_SEPOLIA: 11155111n, WELL_KNOWN_NETWORK_HOLESKY: 17000n,
};

const kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
function base58(bytes) {
  let n = BigInt("0x" + (Buffer.from(bytes).toString("hex") || "0"));
  let out = "";
  while (n > 0n) {
    out = kBase58[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = "1" + out;
  }
  return out;
}

// RLP (the Ethereum yellow paper's appendix B): items are Uint8Arrays or
// lists of items.
function rlpEncode(item) {
  const length = (n, offset) => {
    if (n < 56) return Uint8Array.of(offset + n);
    const hex = n.toString(16);
    const bytes = Buffer.from(hex.length % 2 ? "0" + hex : hex, "hex");
    return Uint8Array.of(offset + 55 + bytes.length, ...bytes);
  };
  if (Array.isArray(item)) {
    const body = Buffer.concat(item.map(rlpEncode));
    return Buffer.concat([length(body.length, 0xc0), body]);
  }
  if (item.length === 1 && item[0] < 0x80) return Uint8Array.from(item);
  return Buffer.concat([length(item.length, 0x80), item]);
}
function rlpDecode(bytes) {
  let at = 0;
  const read = () => {
    const b = bytes[at];
    if (b === undefined) throw invalid("the envelope ends early");
    const long = (base) => {
      const n = b - base;
      const len = parseInt(Buffer.from(bytes.slice(at + 1, at + 1 + n)).toString("hex") || "0", 16);
      at += 1 + n;
      return len;
    };
    if (b < 0x80) {
      at += 1;
      return Uint8Array.of(b);
    }
    if (b < 0xb8 || (b >= 0xc0 && b < 0xf8)) {
      const isList = b >= 0xc0;
      const len = b - (isList ? 0xc0 : 0x80);
      at += 1;
      return isList ? list(len) : take(len);
    }
    const isList = b >= 0xf8;
    const len = long(isList ? 0xf7 : 0xb7);
    return isList ? list(len) : take(len);
  };
  const take = (len) => {
    if (at + len > bytes.length) throw invalid("the envelope ends early");
    const out = bytes.slice(at, at + len);
    at += len;
    return out;
  };
  const list = (len) => {
    const end = at + len;
    const out = [];
    while (at < end) out.push(read());
    return out;
  };
  const item = read();
  if (at !== bytes.length) throw invalid("bytes follow the envelope");
  return item;
}
const bigOf = (bytes) => BigInt("0x" + (Buffer.from(bytes).toString("hex") || "0"));
const minimal = (bytes) => {
  let i = 0;
  while (i < bytes.length && bytes[i] === 0) i += 1;
  return bytes.slice(i);
};

function ethAddress(compressed) {
  const point = secp256k1.Point.fromBytes(compressed).toBytes(false);
  const hex = Buffer.from(keccak_256(point.slice(1)).slice(12)).toString("hex");
  const sum = Buffer.from(keccak_256(new TextEncoder().encode(hex))).toString("hex");
  return "0x" + [...hex].map((c, i) => (parseInt(sum[i], 16) >= 8 ? c.toUpperCase() : c)).join("");
}

// A BIP-322 simple signature of a p2wpkh wallet: the witness of the
// virtual to_sign transaction that spends to_spend, serialized, in base64.
function bip322Simple(wallet, text) {
  if (wallet.type === "ADDRESS_TYPE_P2PKH") throw invalid("a BIP-322 simple signature needs a p2wpkh wallet");
  const script = btc.p2wpkh(wallet.key.publicKey).script;
  const tag = sha256(new TextEncoder().encode("BIP0322-signed-message"));
  const hash = sha256(Uint8Array.from([...tag, ...tag, ...new TextEncoder().encode(text)]));
  const toSpend = new btc.Transaction({ version: 0, allowUnknownOutputs: true, allowUnknownInputs: true,
                                        disableScriptCheck: true });
  toSpend.addOutput({ script, amount: 0n });
  toSpend.addInput({ txid: new Uint8Array(32), index: 0xffffffff, sequence: 0,
                     finalScriptSig: Uint8Array.from([0x00, 0x20, ...hash]) });
  const toSign = new btc.Transaction({ version: 0, allowUnknownOutputs: true });
  toSign.addInput({ txid: toSpend.id, index: 0, sequence: 0, witnessUtxo: { script, amount: 0n } });
  toSign.addOutput({ script: Uint8Array.of(0x6a), amount: 0n });
  toSign.sign(wallet.key.secretKey);
  toSign.finalize();
  const witness = toSign.getInput(0).finalScriptWitness;
  const bytes = [witness.length];
  for (const item of witness) bytes.push(item.length, ...item);
  return Buffer.from(Uint8Array.from(bytes)).toString("base64");
}

export function register(fake) {
  const wallets = new Map(); // record id -> {chain, key, network, address}
  fake.onReset(() => wallets.clear());
  const encode = (name, json) => {
    const schema = fake.registry.getMessage(name);
    return toBinary(schema, create(schema, json));
  };

  // A wallet of the chain; the record's material shows its address.
  async function makeWallet(chain, word, address, extra) {
    const key = await fake.keys.make(word);
    const wallet = { chain, key, address: address(key), ...extra };
    return {
      material: { address: wallet.address, keys: [] },
      materials: [fake.keys.bindingOf(key)],
      bind: (id) => wallets.set(id, wallet),
    };
  }

  registerMaker(fake, "CreateBitcoinWallet", {
    make: (request) => {
      const base = request.base ?? {};
      const network = kBitcoinNetworks[base.wellKnownNetwork] ?? btc.NETWORK;
      const type = base.addressType ?? "ADDRESS_TYPE_P2WPKH";
      return makeWallet("btc", "secp256k1", (key) => (type === "ADDRESS_TYPE_P2PKH"
        ? btc.p2pkh(key.publicKey, network).address
        : btc.p2wpkh(key.publicKey, network).address), { network, type });
    },
  });
  registerMaker(fake, "CreateEthereumWallet", {
    make: (request) => makeWallet("eth", "secp256k1", (key) => ethAddress(key.publicKey), {
      chainId: kEthereumChains[request.base?.wellKnownNetwork] ?? 1n,
    }),
  });
  registerMaker(fake, "CreateSolanaWallet", {
    make: () => makeWallet("sol", "ed25519", (key) => base58(key.publicKey), {}),
  });

  const walletOf = (id, chain) => {
    const wallet = wallets.get(id ?? "");
    if (!wallet || wallet.chain !== chain) throw new ConnectError(`${id ?? ""} is no ${chain} wallet here`, Code.FailedPrecondition);
    return wallet;
  };
  const secretOf = (wallet) => wallet.key.secretKey;

  registerMaker(fake, "SignBitcoin", {
    check: (request) => {
      walletOf(request.base?.walletIds?.[0], "btc");
    },
    make: (request) => {
      const base = request.base ?? {};
      const wallet = walletOf(base.walletIds?.[0], "btc");
      const name = "quellora.enclaveservices.bitcoin.v2.SignResult";
      if (base.psbt !== undefined) {
        let tx;
        try {
          tx = btc.Transaction.fromPSBT(fromB64(base.psbt));
        } catch (e) {
          throw invalid(`the PSBT does not read: ${e.message}`);
        }
        let signed = 0;
        try {
          signed = tx.sign(secretOf(wallet));
        } catch (e) {
          throw invalid(`the PSBT has no input this wallet can sign: ${e.message}`);
        }
        if (signed === 0) throw invalid("the PSBT has no input this wallet can sign");
        return encode(name, { result: { case: "signedPsbt", value: tx.toPSBT() } });
      }
      if (base.sighash !== undefined) {
        const hash = fromB64(base.sighash);
        if (hash.length !== 32) throw invalid("a sighash is 32 bytes");
        const signature = secp256k1.sign(hash, secretOf(wallet), { prehash: false, format: "der" });
        return encode(name, { result: { case: "raw", value: { signature, compressedPublicKey: wallet.key.publicKey } } });
      }
      return encode(name, { result: { case: "message", value: {
        signature: bip322Simple(wallet, base.message ?? ""), compressedPublicKey: wallet.key.publicKey,
      } } });
    },
  });

  registerMaker(fake, "SignEthereum", {
    check: (request) => {
      walletOf(request.base?.walletId, "eth");
    },
    make: (request) => {
      const base = request.base ?? {};
      const wallet = walletOf(base.walletId, "eth");
      const name = "quellora.enclaveservices.ethereum.v2.SignResult";
      const sign = (hash) => {
        const rec = secp256k1.sign(hash, secretOf(wallet), { prehash: false, format: "recovered" });
        return { r: rec.slice(1, 33), s: rec.slice(33), recovery: rec[0] };
      };
      if (base.unsignedEnvelope !== undefined) {
        const envelope = fromB64(base.unsignedEnvelope);
        if (envelope[0] !== 0x02) throw invalid("an EIP-1559 envelope begins with 0x02");
        const fields = rlpDecode(envelope.slice(1));
        if (!Array.isArray(fields) || fields.length !== 9) throw invalid("an EIP-1559 envelope has 9 fields");
        if (bigOf(fields[0]) !== wallet.chainId) {
          throw invalid(`the chain id ${bigOf(fields[0])} is not the wallet's ${wallet.chainId}`);
        }
        const { r, s, recovery } = sign(keccak_256(envelope));
        const signed = rlpEncode([...fields, recovery ? Uint8Array.of(1) : new Uint8Array(0), minimal(r), minimal(s)]);
        return encode(name, { result: { case: "signedEnvelope", value: Uint8Array.of(0x02, ...signed) } });
      }
      let hash;
      let member = "raw";
      if (base.rawHash !== undefined) {
        hash = fromB64(base.rawHash);
        if (hash.length !== 32) throw invalid("a raw hash is 32 bytes");
      } else {
        const text = fromB64(base.message);
        const prefix = new TextEncoder().encode(`\x19Ethereum Signed Message:\n${text.length}`);
        hash = keccak_256(Uint8Array.from([...prefix, ...text]));
        member = "message";
      }
      const { r, s, recovery } = sign(hash);
      const signature = Uint8Array.from([...r, ...s, 27 + recovery]);
      return encode(name, { result: { case: member, value: { signature, compressedPublicKey: wallet.key.publicKey } } });
    },
  });

  registerMaker(fake, "SignSolana", {
    check: (request) => {
      const base = request.base ?? {};
      const wallet = walletOf(base.walletId, "sol");
      if (base.unsignedMessage !== undefined) {
        const message = fromB64(base.unsignedMessage);
        // A legacy message: the header's three bytes, then the account keys
        // (one compact-u16 count below 128 here); the first pays the fee.
        const payer = message.slice(4, 36);
        if (message.length < 36 || !Buffer.from(payer).equals(Buffer.from(wallet.key.publicKey))) {
          throw invalid("the wallet is not the message's fee payer");
        }
      }
    },
    make: (request) => {
      const base = request.base ?? {};
      const wallet = walletOf(base.walletId, "sol");
      const name = "quellora.enclaveservices.solana.v2.SignResult";
      if (base.unsignedMessage !== undefined) {
        const message = fromB64(base.unsignedMessage);
        const signature = wallet.key.sign(message);
        return encode(name, { result: { case: "signedTransaction", value: Uint8Array.from([1, ...signature, ...message]) } });
      }
      let data;
      let member = "raw";
      if (base.rawHash !== undefined) {
        data = fromB64(base.rawHash);
      } else {
        data = Uint8Array.from([...Buffer.from("\xffsolana offchain", "latin1"), ...fromB64(base.message)]);
        member = "message";
      }
      const signature = wallet.key.sign(data);
      return encode(name, { result: { case: member, value: { signature, publicKey: wallet.key.publicKey } } });
    },
  });
}
