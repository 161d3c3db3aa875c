// identity_vp and identity_verify_vp end to end: this agent's presentation
// checked by the sandbox's independent verifier, and presentations that the
// sandbox built for other agents checked here.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { ISSUERS } from '../../sandbox/issuer.mjs';
import { startClient, startSandbox } from './lib/harness.mjs';
import { DEFAULT_APPROVAL, fails, ok, startLinkedClient } from './lib/linked_agent.mjs';

const PLATFORM = '澜序数字凭证公共服务平台';
const REFUSED = { reason: 'no matching issuer key found or signature verification failed', verified: false };
const fromB64u = (text) => JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
const rfc3339 = (seconds) => new Date(seconds * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');

let sandbox;
let agent;
let unlinked;

before(async () => {
  sandbox = await startSandbox();
  agent = await startLinkedClient(sandbox, { agentId: 'e2e-vp' });
  unlinked = await startClient({ agentId: 'e2e-vp-unlinked', args: ['--log-level', 'debug'] });
});

after(async () => {
  await agent?.close();
  await unlinked?.close();
  await sandbox?.stop();
});

function sandboxVerify(vp, options) {
  return sandbox.control('POST', '/_control/vp/verify', { vp, ...options });
}

describe('identity_vp', () => {
  const cases = [
    { name: 'defaults', args: { aud: 'peer-agent' }, lifetime: 300 },
    { name: 'one minute, linkedPerson disclosed', lifetime: 60, linkedPerson: DEFAULT_APPROVAL.linkedPerson,
      args: { aud: 'peer-agent', expires_in: 60, disclosed_claims: ['linkedPerson', 'issuer'] } },
  ];
  for (const c of cases) {
    test(`passes the sandbox verifier: ${c.name}`, async () => {
      const r = await ok(agent.client, 'identity_vp', c.args);
      assert.deepEqual(Object.keys(r), ['vp_sd_jwt', 'expires_at']);
      const payload = fromB64u(r.vp_sd_jwt.split('~')[0].split('.')[1]);
      assert.equal(payload.exp - payload.iat, c.lifetime);
      assert.equal(r.expires_at, rfc3339(payload.exp));

      const answer = await sandboxVerify(r.vp_sd_jwt, {
        holderPublicKey: agent.pubkey, expectedNonce: payload.nonce, expectedAud: c.args.aud,
      });
      assert.equal(answer.reason, undefined);
      assert.equal(answer.ok, true);
      assert.equal(answer.holder, agent.pubkey);
      assert.equal(answer.issuer, ISSUERS[0].did);
      assert.equal(answer.agentName, DEFAULT_APPROVAL.agentName);
      assert.equal(answer.disclosed.linkedPerson, c.linkedPerson);
      assert.equal(answer.disclosed.agent_pubkey, agent.pubkey);
    });
  }

  test('refusals: no audience, negative lifetime, an unlinked agent', async () => {
    assert.equal(await fails(agent.client, 'identity_vp', { aud: '' }), 'aud is required');
    assert.equal(await fails(agent.client, 'identity_vp', { aud: 'x', expires_in: -1 }),
      'expires_in must not be negative');
    assert.equal(await fails(unlinked.client, 'identity_vp', { aud: 'x' }),
      'state conflict: current state is unlinked, tool not available');
    assert.match(unlinked.stderr.text, /\[WARN\] identity_vp not linked: id=e2e-vp-unlinked err=state conflict/);
  });
});

describe('identity_verify_vp', () => {
  const trusted = ISSUERS[0];
  let built; // a presentation by another agent, for audience and nonce below

  before(async () => {
    built = await sandbox.control('POST', '/_control/vp/build', { aud: 'e2e-vp', nonce: 'nonce-e2e' });
  });

  const verified = (issuer) => ({ issuer, issuerName: PLATFORM, verified: true });

  /** An altered copy: the audience changed in the payload, the signature kept. */
  function altered(vp) {
    const [jws, disclosure] = vp.split('~');
    const [h, p, s] = jws.split('.');
    const payload = { ...fromB64u(p), aud: 'someone-else' };
    return `${h}.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.${s}~${disclosure}`;
  }

  const cases = [
    { name: 'with its nonce and audience', want: () => verified(trusted.publicKey),
      args: () => ({ expected_nonce: 'nonce-e2e', expected_aud: 'e2e-vp' }) },
    { name: 'holder key in upper case, nothing expected', want: () => verified(trusted.publicKey),
      args: () => ({ holder_public_key: built.holderPublicKey.toUpperCase() }) },
    { name: 'the trusted key supplied by the caller', want: () => verified(trusted.publicKey.toUpperCase()),
      args: () => ({ issuer_public_key: trusted.publicKey.toUpperCase() }) },
    { name: 'altered after signing', want: () => REFUSED, args: () => ({ vp_sd_jwt: altered(built.vp) }) },
    { name: 'wrong nonce', want: () => REFUSED,
      args: () => ({ expected_nonce: 'nonce-other', expected_aud: 'e2e-vp' }) },
    { name: 'wrong audience', want: () => REFUSED, args: () => ({ expected_aud: 'not-me' }) },
    { name: "checked against this agent's key", want: () => REFUSED,
      args: () => ({ holder_public_key: agent.pubkey }) },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await ok(agent.client, 'identity_verify_vp', {
        vp_sd_jwt: built.vp, holder_public_key: built.holderPublicKey, ...c.args(),
      });
      assert.deepEqual(r, c.want());
      assert.deepEqual(Object.keys(r), Object.keys(r).sort());
    });
  }

  test('a presentation from the second trusted issuer names that key', async () => {
    const other = await sandbox.control('POST', '/_control/vp/build', { issuer: ISSUERS[1].did });
    const args = { vp_sd_jwt: other.vp, holder_public_key: other.holderPublicKey };
    assert.deepEqual(await ok(agent.client, 'identity_verify_vp', args), verified(ISSUERS[1].publicKey));
  });

  test('an expired presentation is refused with the fixed reason', async () => {
    const expired = await sandbox.control('POST', '/_control/vp/build', { expiresIn: -60, nonce: 'nonce-old' });
    assert.deepEqual(await ok(agent.client, 'identity_verify_vp', {
      vp_sd_jwt: expired.vp, holder_public_key: expired.holderPublicKey, expected_nonce: 'nonce-old',
    }), REFUSED);
  });

  test('a caller-supplied untrusted issuer key verifies, without the platform name', async () => {
    const foreign = await sandbox.control('POST', '/_control/vp/build', { untrustedIssuer: true });
    const args = { vp_sd_jwt: foreign.vp, holder_public_key: foreign.holderPublicKey };
    assert.deepEqual(await ok(agent.client, 'identity_verify_vp', args), REFUSED);
    const withKey = { ...args, issuer_public_key: foreign.issuerPublicKey };
    assert.deepEqual(await ok(agent.client, 'identity_verify_vp', withKey),
      { issuer: foreign.issuerPublicKey, verified: true });
  });

  test('works for an unlinked agent; empty inputs are errors', async () => {
    const args = { vp_sd_jwt: built.vp, holder_public_key: built.holderPublicKey };
    assert.deepEqual(await ok(unlinked.client, 'identity_verify_vp', args), verified(trusted.publicKey));
    const refusals = [[{ ...args, vp_sd_jwt: '' }, 'vp_sd_jwt is required'],
      [{ ...args, holder_public_key: '' }, 'holder_public_key is required']];
    for (const [bad, message] of refusals) {
      assert.equal(await fails(unlinked.client, 'identity_verify_vp', bad), message);
    }
  });
});
