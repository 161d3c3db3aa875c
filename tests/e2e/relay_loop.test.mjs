// The whole link loop across implementations: our key and claim signature are
// accepted by the sandbox relay, and the credential it encrypts to our key with
// sm-crypto decrypts in our code and passes our full credential check.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { ISSUERS } from '../../sandbox/issuer.mjs';
import { startSandbox } from './lib/harness.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));
const CRYPTO_CLI = process.env.NORVALITH_CRYPTO_CLI ?? `${ROOT}build/dev/tests/tools/crypto_cli`;
const VC_CLI = process.env.NORVALITH_VC_CLI ?? `${ROOT}build/dev/tests/tools/vc_cli`;
const run = (bin, args, input) => execFileSync(bin, args, { input, encoding: 'utf8', timeout: 20000 }).trim();
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

let sandbox;
before(async () => { sandbox = await startSandbox(); });
after(async () => { await sandbox?.stop(); });

async function post(route, body) {
  const res = await fetch(sandbox.url + route, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  return res.json();
}

test('bind, approve, claim with our signature, decrypt and check with our code', async () => {
  const [priv, pub] = run(CRYPTO_CLI, ['keygen']).split(/\s+/);
  const nonce = randomUUID();
  const bind = await post('/api/relay/bind', { publicKey: pub, nonce });
  assert.equal(bind.code, 0);

  const claim = async () => {
    const timestamp = String(Math.floor(Date.now() / 1000));
    const signature = run(CRYPTO_CLI, ['sign', priv, hex(`${pub}||${timestamp}`)]);
    return post('/api/relay/claim', { signature, nonce, timestamp });
  };
  assert.notEqual((await claim()).code, 0, 'a claim before approval is not ready');

  const approved = await post('/_control/relay/approve', {
    nonce, agentName: '助手', agentDomain: 'https://agent.example', linkedPerson: 'did:lxid:person-1',
  });
  assert.ok(approved.ok, JSON.stringify(approved));

  const got = await claim();
  assert.equal(got.code, 0, JSON.stringify(got));
  const plaintext = Buffer.from(run(CRYPTO_CLI, ['decrypt', priv, got.data.encryptedVc]), 'hex').toString('utf8');
  const claims = JSON.parse(run(VC_CLI, ['parse', ...ISSUERS.map((i) => `${i.did}=${i.publicKey}`)], plaintext));
  assert.equal(claims.error, undefined, claims.error);
  assert.equal(claims.subject, pub);
  assert.equal(claims.agentName, '助手');
  assert.equal(claims.linkedPerson, 'did:lxid:person-1');
  assert.equal(claims.id, approved.vcId);

  // A signature by another key is refused by the relay.
  const [otherPriv] = run(CRYPTO_CLI, ['keygen']).split(/\s+/);
  const timestamp = String(Math.floor(Date.now() / 1000));
  const forged = await post('/api/relay/claim', {
    signature: run(CRYPTO_CLI, ['sign', otherPriv, hex(`${pub}||${timestamp}`)]), nonce, timestamp,
  });
  assert.notEqual(forged.code, 0);
});
