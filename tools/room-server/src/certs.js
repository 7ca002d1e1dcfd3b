// A throw-away certificate authority and a loopback server certificate, made
// with the openssl command at every start so that no key is ever kept.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash, X509Certificate } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

const run = promisify(execFile);

async function openssl(args, cwd) {
  await run('openssl', args, { cwd, timeout: 30000 });
}

export async function makeTestCertificates(dir) {
  const p = (name) => path.join(dir, name);
  await openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-subj', '/CN=Velmora room server test CA', '-keyout', p('ca.key'), '-out', p('ca.pem'),
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  await openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost',
    '-keyout', p('server.key'), '-out', p('server.csr')], dir);
  await writeFile(p('server.ext'), [
    'basicConstraints=CA:FALSE',
    'keyUsage=digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
    'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
    '',
  ].join('\n'));
  await openssl(['x509', '-req', '-in', p('server.csr'), '-CA', p('ca.pem'), '-CAkey', p('ca.key'),
    '-CAcreateserial', '-days', '2', '-sha256', '-extfile', p('server.ext'), '-out', p('server.pem')], dir);
  return readTestCertificates(dir);
}

// The certificates a previous start left in dir, or new ones: a test run
// that restarts the server keeps the key its browsers were told to trust.
export async function keepTestCertificates(dir) {
  const p = (name) => path.join(dir, name);
  if (['ca.pem', 'server.pem', 'server.key'].every((f) => existsSync(p(f)))) return readTestCertificates(dir);
  return makeTestCertificates(dir);
}

async function readTestCertificates(dir) {
  const p = (name) => path.join(dir, name);
  const cert = await readFile(p('server.pem'));
  const key = await readFile(p('server.key'));
  // Chromium's --ignore-certificate-errors-spki-list takes the base64 SHA-256
  // of the server key's SubjectPublicKeyInfo.
  const spkiDer = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  const spki = createHash('sha256').update(spkiDer).digest('base64');
  return { caFile: p('ca.pem'), certFile: p('server.pem'), keyFile: p('server.key'), cert, key, spki };
}
