// Reads hex strings, one a line, on stdin and prints the bs58 package's
// base58 text of each, one a line.
import bs58 from 'bs58';

let input = '';
for await (const chunk of process.stdin) input += chunk;
for (const line of input.split('\n')) {
  if (line.length === 0 && input.endsWith('\n')) continue;
  console.log(bs58.encode(Buffer.from(line, 'hex')));
}
