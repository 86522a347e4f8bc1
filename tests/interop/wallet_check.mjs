// The chains' own libraries on qo's wallet signatures. Reads JSON on stdin
// with `mode` and prints JSON:
//   eth-unsigned {chainId, to, value}    -> {tx}: an unsigned EIP-1559 envelope (0x hex)
//   eth-tx {signed}                      -> {from, chainId, to, value} (ethers)
//   eth-message {message, signature}     -> {address} (ethers verifyMessage)
//   eth-hash {hash, signature}           -> {address} (ethers recoverAddress)
//   btc-psbt {pubkey}                    -> {psbt}: base64 PSBT spending a regtest
//                                           p2wpkh output of that key (bitcoinjs-lib)
//   btc-check {psbt, pubkey}             -> {valid, finalized}
//   btc-hash {hash, signature, pubkey}   -> {valid}: DER ECDSA (noble)
//   sol-message {payer}                  -> {message}: base64 legacy transfer message
//   sol-verify {signature, message, address} -> {valid}: Ed25519 (noble), base58 key
//   sol-verify58 {signature, data, address}  -> {valid}: the same, a base58 signature
//                                           over hex data
import { ed25519 } from '@noble/curves/ed25519.js';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import bs58 from 'bs58';
import * as bitcoin from 'bitcoinjs-lib';
import { Transaction, recoverAddress, verifyMessage } from 'ethers';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const req = JSON.parse(input);
const hex = (h) => Uint8Array.from(Buffer.from(String(h).replace(/^0x/, ''), 'hex'));
const b64 = (t) => Uint8Array.from(Buffer.from(t, 'base64'));
const regtest = bitcoin.networks.regtest;
const out = (x) => console.log(JSON.stringify(x, (_k, v) => (typeof v === 'bigint' ? v.toString() : v)));

switch (req.mode) {
  case 'eth-unsigned': {
    const tx = Transaction.from({
      type: 2, chainId: req.chainId, nonce: 7, maxPriorityFeePerGas: 1000000000n,
      maxFeePerGas: 30000000000n, gasLimit: 21000n, to: req.to, value: BigInt(req.value), data: '0x',
    });
    out({ tx: tx.unsignedSerialized });
    break;
  }
  case 'eth-tx': {
    const tx = Transaction.from(req.signed);
    out({ from: tx.from, chainId: tx.chainId, to: tx.to, value: tx.value });
    break;
  }
  case 'eth-message':
    out({ address: verifyMessage(req.message, req.signature) });
    break;
  case 'eth-hash':
    out({ address: recoverAddress(req.hash, req.signature) });
    break;
  case 'btc-psbt': {
    const pubkey = hex(req.pubkey);
    const payment = bitcoin.payments.p2wpkh({ pubkey, network: regtest });
    const psbt = new bitcoin.Psbt({ network: regtest });
    psbt.addInput({
      hash: 'aa'.repeat(32), index: 0,
      witnessUtxo: { script: payment.output, value: 100000n },
    });
    psbt.addOutput({ address: payment.address, value: 90000n });
    out({ psbt: psbt.toBase64() });
    break;
  }
  case 'btc-check': {
    const psbt = bitcoin.Psbt.fromBase64(req.psbt, { network: regtest });
    const valid = psbt.validateSignaturesOfAllInputs(
      (pubkey, hash, signature) => secp256k1.verify(signature, hash, pubkey, { prehash: false }));
    let finalized = true;
    try {
      psbt.finalizeAllInputs();
    } catch {
      finalized = false;
    }
    out({ valid, finalized });
    break;
  }
  case 'btc-hash':
    out({ valid: secp256k1.verify(hex(req.signature), hex(req.hash), hex(req.pubkey), { prehash: false, format: 'der' }) });
    break;
  case 'sol-message': {
    // header (1 signer, 0 read-only signed, 1 read-only unsigned), three
    // keys (payer, recipient, system program), a blockhash, one transfer.
    const payer = bs58.decode(req.payer);
    const recipient = new Uint8Array(32).fill(9);
    const system = new Uint8Array(32);
    const transfer = Uint8Array.from([2, 0, 0, 0, 0x40, 0x42, 0x0f, 0, 0, 0, 0, 0]);
    const message = Uint8Array.from([
      1, 0, 1, 3, ...payer, ...recipient, ...system, ...new Uint8Array(32).fill(5),
      1, 2, 2, 0, 1, transfer.length, ...transfer,
    ]);
    out({ message: Buffer.from(message).toString('base64') });
    break;
  }
  case 'sol-verify':
    out({ valid: ed25519.verify(b64(req.signature), b64(req.message), bs58.decode(req.address)) });
    break;
  case 'sol-verify58':
    out({ valid: ed25519.verify(bs58.decode(req.signature), hex(req.data), bs58.decode(req.address)) });
    break;
  default:
    out({ error: `unknown mode ${req.mode}` });
}
