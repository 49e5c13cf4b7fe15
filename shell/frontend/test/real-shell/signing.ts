// A test PKI and signed client executables made with the openssl program: a
// root the shell is told to trust, a code-signing leaf of the game's
// publisher, and an ELF file with the kernel-module style signature appended.
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const PUBLISHER = '上海沃恩网络科技有限公司';
const MODULE_MAGIC = '~Module signature appended~\n';

const openssl = (args: string[]) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });

export interface TestPki {
  root: string;
  cert: string;
  key: string;
}

export function makeTestPki(dir: string): TestPki {
  const file = (name: string) => join(dir, name);
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', file('root.key'), '-out', file('root.pem'), '-days', '3650',
    '-subj', '/CN=Vornw Real-Shell Test Root', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  openssl(['req', '-new', '-newkey', 'rsa:2048', '-nodes', '-utf8', '-keyout', file('leaf.key'), '-out', file('leaf.csr'),
    '-subj', `/CN=Ardent Client/O=${PUBLISHER}/C=CN`]);
  writeFileSync(file('leaf.ext'), 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n');
  openssl(['x509', '-req', '-in', file('leaf.csr'), '-CA', file('root.pem'), '-CAkey', file('root.key'), '-set_serial', '10',
    '-days', '1825', '-extfile', file('leaf.ext'), '-out', file('leaf.pem')]);
  return { root: file('root.pem'), cert: file('leaf.pem'), key: file('leaf.key') };
}

/** Writes a copy of the ELF program `from` to `to`, signed by the PKI's publisher leaf. */
export function signElf(pki: TestPki, from: string, to: string): void {
  const plain = `${to}.plain`;
  const der = `${to}.p7s`;
  copyFileSync(from, plain);
  openssl(['cms', '-sign', '-binary', '-md', 'sha256', '-in', plain, '-signer', pki.cert, '-inkey', pki.key, '-outform', 'DER', '-out', der]);
  const content = readFileSync(plain);
  const signature = readFileSync(der);
  const trailer = Buffer.alloc(12);
  trailer[2] = 2; // PKCS #7
  trailer.writeUInt32BE(signature.length, 8);
  writeFileSync(to, Buffer.concat([content, signature, trailer, Buffer.from(MODULE_MAGIC)]), { mode: 0o755 });
  rmSync(plain);
  rmSync(der);
}
