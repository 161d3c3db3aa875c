// Credentials and presentations crossing between our C++ code and the sandbox's
// independent issuer and verifier, in both directions.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { ISSUERS, issueCredential } from '../../sandbox/issuer.mjs';
import { verifyPresentation } from '../../sandbox/vp-verifier.mjs';
import { generateKeyPair } from '../../sandbox/lib/sm.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const CLI = process.env.NORVALITH_VC_CLI ?? `${ROOT}build/dev/tests/tools/vc_cli`;

function cli(args, input) {
  return JSON.parse(execFileSync(CLI, args, { input, encoding: 'utf8', timeout: 20000 }));
}

const issuerArgs = ISSUERS.map((i) => `${i.did}=${i.publicKey}`);
const holder = generateKeyPair();
const NOW = Math.floor(Date.now() / 1000);

describe('credentials from the sandbox issuer, read by our code', () => {
  test('a sound credential parses and verifies for each issuer', () => {
    for (const issuer of ISSUERS) {
      const vc = issueCredential({ issuer, subjectPublicKey: holder.publicKey, agentName: '助手', linkedPerson: 'did:lxid:p1' });
      const claims = cli(['parse', ...issuerArgs], vc);
      assert.equal(claims.error, undefined, claims.error);
      assert.equal(claims.issuer, issuer.did);
      assert.equal(claims.subject, holder.publicKey);
      assert.equal(claims.agentName, '助手');
      assert.equal(claims.linkedPerson, 'did:lxid:p1');
      assert.deepEqual(cli(['verify-vc', issuer.publicKey], vc), { verified: true, reason: '' });
    }
  });

  // tamper → [ParseSDJWT error prefix or null for accepted, verifyVc reason or '' for verified]
  const cases = [
    ['wrong-signer', 'issuer jws signature verification failed', 'issuer JWT signature verification failed'],
    // The altered text no longer decodes, and the shape is checked before the digest.
    ['tampered-disclosure', 'disclosure verification failed: disclosure hash not found in _sd: ', 'VC disclosure 1 invalid shape: '],
    ['unknown-issuer', 'unknown issuer: did:org:unknown-sandbox-issuer', ''],
    ['sd-alg-lower-case', null, 'VC _sd_alg must be SM3'],
    ['no-typ', null, 'issuer JWT typ must be vc+sd-jwt'],
    ['trailing-tilde', 'disclosure verification failed: disclosure hash not found in _sd: ', ''],
  ];
  for (const [tamper, parseError, reason] of cases) {
    test(`tamper ${tamper}`, () => {
      const vc = issueCredential({ issuer: ISSUERS[0], subjectPublicKey: holder.publicKey, tamper });
      const parsed = cli(['parse', ...issuerArgs], vc);
      if (parseError === null) assert.equal(parsed.error, undefined, parsed.error);
      else assert.ok(parsed.error?.startsWith(parseError), parsed.error);
      const verdict = cli(['verify-vc', ISSUERS[0].publicKey], vc);
      assert.equal(verdict.verified, reason === '');
      assert.ok(verdict.reason.startsWith(reason) && (reason !== '' || verdict.reason === ''), verdict.reason);
    });
  }
});

describe('presentations built by our code, checked by the sandbox verifier', () => {
  const vc = issueCredential({ issuer: ISSUERS[1], subjectPublicKey: holder.publicKey, linkedPerson: 'did:lxid:p2' });
  const present = (credential = vc, key = holder.privateKey, exp = NOW + 300) =>
    cli(['present', key, 'nonce-x', 'ra-devu', String(NOW), String(exp), 'agent_pubkey', 'expirationDate', 'issuer', 'linkedPerson'], credential).vp;
  const sandboxCheck = (vp, extra = {}) => verifyPresentation(vp, {
    holderPublicKey: holder.publicKey, issuerPublicKey: ISSUERS[1].publicKey,
    expectedNonce: 'nonce-x', expectedAud: 'ra-devu', now: NOW, ...extra,
  });
  const ourCheck = (vp, now = NOW) =>
    cli(['verify-vp', holder.publicKey, ISSUERS[1].publicKey, 'nonce-x', 'ra-devu', String(now)], vp);

  test('accepted by both, with the disclosed linked person', () => {
    const vp = present();
    const verdict = sandboxCheck(vp);
    assert.equal(verdict.ok, true, verdict.reason);
    assert.equal(verdict.linkedPerson, 'did:lxid:p2');
    assert.deepEqual(ourCheck(vp), { verified: true, reason: '' });
  });

  const flip = (text, at) => text.slice(0, at) + (text[at] === 'A' ? 'B' : 'A') + text.slice(at + 1);
  const part = (vp, i) => vp.split('~')[0].split('.')[i];
  const replacePart = (vp, i, value) => {
    const [jws, ...rest] = vp.split('~');
    const parts = jws.split('.');
    parts[i] = value;
    return [parts.join('.'), ...rest].join('~');
  };
  const tampered = [
    ['header', (vp) => replacePart(vp, 0, flip(part(vp, 0), 5)), 'VP JWT'],
    ['payload', (vp) => replacePart(vp, 1, flip(part(vp, 1), 10)), 'VP JWT signature verification failed'],
    ['signature', (vp) => replacePart(vp, 2, flip(part(vp, 2), 12)), 'VP JWT signature'],
    ['disclosure', (vp) => { const [jws, d] = vp.split('~'); return `${jws}~${flip(d, 30)}`; }, 'presentation VC is empty'],
    ['carried credential', () => present(issueCredential({ issuer: ISSUERS[1], subjectPublicKey: holder.publicKey, tamper: 'wrong-signer' })), 'issuer JWT signature verification failed'],
    ['holder key', () => present(vc, generateKeyPair().privateKey), 'VP JWT signature verification failed'],
    ['expired', () => present(vc, holder.privateKey, NOW - 1), 'VP expired'],
  ];
  for (const [name, make, ourReason] of tampered) {
    test(`tampered ${name} is refused by both`, () => {
      const vp = make(present());
      const theirs = sandboxCheck(vp);
      assert.equal(theirs.ok, false, `sandbox accepted a VP with a tampered ${name}`);
      const ours = ourCheck(vp);
      assert.equal(ours.verified, false);
      assert.ok(ours.reason.startsWith(ourReason), `${ours.reason} vs ${ourReason}`);
    });
  }
});
