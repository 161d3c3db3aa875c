// SM2 keys, ciphertexts, signatures and fingerprints exchanged in both
// directions between our crypto module (through tests/tools/crypto_cli) and
// sm-crypto, an independent implementation.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import smCrypto from 'sm-crypto';

const { sm2, sm3 } = smCrypto;

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const CLI = path.resolve(ROOT, process.env.NORVALITH_CRYPTO_CLI ?? 'build/dev/tests/tools/crypto_cli');

function run(...args) {
  const r = spawnSync(CLI, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return { code: r.status, out: r.stdout.trim(), err: r.stderr.trim() };
}

/** Our result for a command that must succeed. */
function ours(...args) {
  const r = run(...args);
  assert.equal(r.code, 0, `crypto_cli ${args[0]} failed: ${r.err}`);
  return r.out;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

function pattern(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 131 + 7) & 0xff;
  return b;
}

// sm-crypto is given byte arrays, never strings, so no text encoding step can differ.
const MESSAGES = [
  ...[0, 1, 31, 32, 33, 1000].map((n) => ({ name: `${n} bytes`, bytes: pattern(n) })),
  { name: 'UTF-8 text', bytes: Buffer.from('凭证 ✓ naïve café 🔐 end', 'utf8') },
];

const [ourPriv, ourPub] = ours('keygen').split(' ');
const theirs = sm2.generateKeyPairHex();

describe('SM2 keys', () => {
  test('our key pair is consistent for sm-crypto', () => {
    assert.match(ourPub, /^04[0-9a-f]{128}$/);
    assert.equal(sm2.getPublicKeyFromPrivateKey(ourPriv), ourPub);
    assert.ok(sm2.verifyPublicKey(ourPub));
  });

  test('their private key gives their public key here', () => {
    assert.equal(ours('pubkey', theirs.privateKey), theirs.publicKey);
  });
});

describe('SM2 encryption, C1 || C3 || C2', () => {
  // sm-crypto writes and reads C1 without the 0x04 point prefix.
  for (const m of MESSAGES.filter((m) => m.bytes.length > 0)) {
    test(`ours decrypts in sm-crypto: ${m.name}`, () => {
      const ct = ours('encrypt', theirs.publicKey, hex(m.bytes));
      assert.equal(ct.length, 2 * (97 + m.bytes.length));
      assert.ok(ct.startsWith('04'));
      const pt = sm2.doDecrypt(ct.slice(2), theirs.privateKey, 1, { output: 'array' });
      assert.equal(hex(pt), hex(m.bytes));
    });

    test(`theirs decrypts here: ${m.name}`, () => {
      const ct = sm2.doEncrypt(Array.from(m.bytes), ourPub, 1);
      assert.equal(ours('decrypt', ourPriv, '04' + ct), hex(m.bytes));
    });
  }

  test('an empty message: ours is empty, theirs (C1 and C3 only) is refused', () => {
    assert.equal(ours('encrypt', theirs.publicKey, ''), '');
    const ct = sm2.doEncrypt([], ourPub, 1);
    const r = run('decrypt', ourPriv, '04' + ct);
    assert.equal(r.code, 1);
    assert.equal(r.err, 'sm2: decryption error');
  });
});

describe('SM2 signatures, DER with the default user ID', () => {
  for (const m of MESSAGES) {
    test(`ours verifies in sm-crypto: ${m.name}`, () => {
      const sig = ours('sign', ourPriv, hex(m.bytes));
      assert.ok(sm2.doVerifySignature(Array.from(m.bytes), sig, ourPub, { der: true, hash: true }));
      const other = Array.from(m.bytes).concat([0]);
      assert.equal(sm2.doVerifySignature(other, sig, ourPub, { der: true, hash: true }), false);
    });

    test(`theirs verifies here: ${m.name}`, () => {
      const sig = sm2.doSignature(Array.from(m.bytes), theirs.privateKey, {
        der: true, hash: true, publicKey: theirs.publicKey,
      });
      assert.equal(ours('verify', theirs.publicKey, hex(m.bytes), sig), 'true');
      assert.equal(ours('verify', ourPub, hex(m.bytes), sig), 'false');
    });
  }
});

describe('public-key fingerprint', () => {
  const expected = (text) => {
    const d = sm3(text).toUpperCase();
    return `${d.slice(0, 4)}-${d.slice(4, 8)}-${d.slice(8, 12)}`;
  };
  const keys = [ourPub, theirs.publicKey, ...Array.from({ length: 4 }, () => sm2.generateKeyPairHex().publicKey)];
  for (const [i, pub] of keys.entries()) {
    test(`matches SM3 over the text in sm-crypto: key ${i}`, () => {
      assert.equal(ours('fingerprint', pub), expected(pub));
    });
  }
});
