// Judges ARNs by botocore's shapes (the JSON of aws_shapes.py, a file named
// by the first argument), running their patterns in RegExp with "u",
// anchored. Reads "role|saml <hex>" lines on stdin; prints 1 or 0 a line.
// A role ARN is accepted when its account is 12 ASCII digits, the resource
// up to the last "/" matches pathType and the rest roleNameType; a SAML
// provider ARN when its name matches SAMLProviderNameType. "tagkey" and
// "tagvalue" lines are judged by tagKeyType and tagValueType.
import { readFileSync } from 'node:fs';

const { shapes } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const fits = (shape, text) => {
  const length = [...text].length;
  if (shape.min !== undefined && length < shape.min) return false;
  if (shape.max !== undefined && length > shape.max) return false;
  return new RegExp(`^(?:${shape.pattern})$`, 'u').test(text);
};

let input = '';
for await (const chunk of process.stdin) input += chunk;
const out = [];
for (const line of input.split('\n')) {
  if (line === '') continue;
  const [kind, hex] = line.split(' ');
  const arn = Buffer.from(hex ?? '', 'hex').toString('utf8');
  let ok = false;
  if (kind === 'tagkey' || kind === 'tagvalue') {
    ok = fits(kind === 'tagkey' ? shapes.tagKeyType : shapes.tagValueType,
              Buffer.from(hex ?? '', 'hex').toString('utf8'));
  } else if (kind === 'role') {
    const m = /^arn:aws:iam::[0-9]{12}:role(\/.*)$/su.exec(arn);
    if (m) {
      const resource = m[1];
      const last = resource.lastIndexOf('/');
      ok = fits(shapes.pathType, resource.slice(0, last + 1)) &&
           fits(shapes.roleNameType, resource.slice(last + 1));
    }
  } else {
    const m = /^arn:aws:iam::[0-9]{12}:saml-provider\/(.*)$/su.exec(arn);
    ok = m !== null && fits(shapes.SAMLProviderNameType, m[1]);
  }
  out.push(ok ? '1' : '0');
}
console.log(out.join('\n'));
