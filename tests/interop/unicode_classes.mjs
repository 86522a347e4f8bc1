// Reads "<hex> <category> <plain> <tag>" lines (qo_capp_tool unicode) and
// prints, as one JSON object, the code points where Node's Unicode property
// escapes disagree: plain text is a letter, mark, number, punctuation, symbol
// or space separator that is not default-ignorable (which takes in the
// variation selectors) and not U+2800; session-tag text is a letter, space
// separator, number or one of _ . : / = + - @.
const plain = /^[\p{L}\p{M}\p{N}\p{P}\p{S}\p{Zs}]$/u;
const ignorable = /^[\p{DI}\p{VS}]$/u;
const tag = /^[\p{L}\p{Zs}\p{N}_.:\/=+\-@]$/u;
// botocore's tagKeyType takes every separator (\p{Z}), not only spaces.
const botocoreTag = /^[\p{L}\p{Z}\p{N}_.:\/=+\-@]$/u;

let input = '';
for await (const chunk of process.stdin) input += chunk;
const differ = [];
const botocoreExtra = [];
let count = 0;
for (const line of input.split('\n')) {
  if (line === '') continue;
  const [hex, , ourPlain, ourTag] = line.split(' ');
  const cp = parseInt(hex, 16);
  const ch = String.fromCodePoint(cp);
  const nodePlain = plain.test(ch) && !ignorable.test(ch) && cp !== 0x2800;
  const nodeTag = tag.test(ch);
  count++;
  if (botocoreTag.test(ch) && ourTag !== '1') botocoreExtra.push(hex);
  if (nodePlain !== (ourPlain === '1') || nodeTag !== (ourTag === '1')) {
    differ.push({ cp: hex, plain: nodePlain, tag: nodeTag });
  }
}
console.log(JSON.stringify({ count, differ: differ.slice(0, 20), differ_count: differ.length,
                             botocore_extra: botocoreExtra,
                             unicode: process.versions.unicode }));
