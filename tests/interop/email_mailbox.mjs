// Reads hex strings, one a line, on stdin and prints for each whether the
// email-addresses package reads it as one RFC 5322 mailbox (RFC 6532 UTF-8,
// strict: no obsolete forms) without a display name whose address is the
// whole text: 1 or 0 a line.
import addrs from 'email-addresses';

let input = '';
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const line of input.split('\n')) {
  if (line === '' && out.length >= input.split('\n').length - 1) continue;
  if (line === '') continue;
  const text = Buffer.from(line === '-' ? '' : line, 'hex').toString('utf8');
  let result = null;
  try {
    result = addrs.parseOneAddress({ input: text, startAt: 'mailbox', strict: true,
                                     rfc6532: true });
  } catch (e) {
    result = null;
  }
  const bare = result !== null && result.name === null && result.address === text;
  out.push(bare ? '1' : '0');
}
console.log(out.join('\n'));
