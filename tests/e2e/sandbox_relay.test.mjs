// The sandbox relay and mini-program pages over HTTP: bind, claim with signatures made
// here with sm-crypto, approval and rejection through the control API, the encrypted
// credential decrypted here, and credential status.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import smCrypto from 'sm-crypto';

import { issuerKeyMap } from '../../sandbox/issuer.mjs';
import { verifyCredential } from '../../sandbox/vp-verifier.mjs';
import { startSandbox } from './lib/harness.mjs';

const { sm2, sm3 } = smCrypto;
const SIGN = { der: true, hash: true, userId: '1234567812345678' };

let sandbox;
before(async () => { sandbox = await startSandbox(); });
after(async () => { await sandbox?.stop(); });
beforeEach(async () => { await sandbox.reset(); });

async function call(method, route, body) {
  const res = await fetch(sandbox.url + route, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  return res.json();
}

const now = () => Math.floor(Date.now() / 1000);
const newAgent = () => ({ ...sm2.generateKeyPairHex(), nonce: crypto.randomUUID() });
const bind = (agent) => call('POST', '/api/relay/bind', { publicKey: agent.publicKey, nonce: agent.nonce });

function claim(agent, { timestamp = String(now()), signer = agent.privateKey, nonce = agent.nonce } = {}) {
  const signature = sm2.doSignature(`${agent.publicKey}||${timestamp}`, signer, SIGN);
  return call('POST', '/api/relay/claim', { signature, nonce, timestamp });
}

const approval = { agentName: 'weather-bot', agentDomain: 'https://weather.example.test', linkedPerson: 'did:lxid:0123456789abcdef0123456789abcdef' };

describe('bind', () => {
  test('a valid key is bound until its expiry time', async () => {
    const agent = newAgent();
    const r = await bind(agent);
    assert.equal(r.code, 0);
    assert.equal(r.message, 'success');
    assert.ok(Math.abs(r.data.expireTime - (now() + 600)) <= 5);
    const [stored] = await sandbox.control('GET', '/_control/binds');
    assert.deepEqual({ ...stored, expireTime: 0 }, { publicKey: agent.publicKey, nonce: agent.nonce, status: 'pending', expireTime: 0, vcId: null });
  });

  test('the expiry follows the control override', async () => {
    await sandbox.control('POST', '/_control/relay/bind-expiry', { seconds: 30 });
    const r = await bind(newAgent());
    assert.ok(Math.abs(r.data.expireTime - (now() + 30)) <= 5);
  });

  const agent = newAgent();
  const refused = [
    { name: 'key of 128 digits', body: { publicKey: agent.publicKey.slice(2), nonce: 'n' } },
    { name: 'point off the curve', body: { publicKey: `04${'1'.repeat(128)}`, nonce: 'n' } },
    { name: 'no nonce', body: { publicKey: agent.publicKey } },
    { name: 'not an object', body: [agent.publicKey] },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, async () => {
      assert.equal((await call('POST', '/api/relay/bind', c.body)).code, 40001);
    });
  }

  test('refused: a nonce bound twice', async () => {
    const a = newAgent();
    await bind(a);
    assert.equal((await bind(a)).code, 40007);
  });
});

describe('claim', () => {
  test('not ready, approved, decrypted and verified, then revoked', async () => {
    const agent = newAgent();
    await bind(agent);
    assert.deepEqual(await claim(agent), { code: 20001, message: 'vc not ready', data: null });

    const approved = await sandbox.control('POST', '/_control/relay/approve', approval);
    assert.equal(approved.nonce, agent.nonce);
    const r = await claim(agent);
    assert.equal(r.code, 0);
    const hex = r.data.encryptedVc;
    assert.match(hex, /^04[0-9a-f]{192,}$/);
    const vc = sm2.doDecrypt(hex.slice(2), agent.privateKey, 1);
    const checked = verifyCredential(vc, { issuerPublicKeys: issuerKeyMap() });
    assert.equal(checked.reason, undefined);
    assert.equal(checked.subject, agent.publicKey);
    assert.equal(checked.agentName, approval.agentName);
    assert.equal(checked.agentDomain, approval.agentDomain);
    assert.equal(checked.linkedPerson, approval.linkedPerson);
    assert.equal(checked.credentialId, approved.vcId);

    const status = `/api/relay/vc/status/${encodeURIComponent(approved.vcId)}`;
    assert.deepEqual(await call('GET', status), { code: 0, message: 'success', data: { status: 0 } });
    await sandbox.control('POST', '/_control/relay/revoke', {});
    assert.deepEqual((await call('GET', status)).data, { status: 1 });
    const [record] = await sandbox.control('GET', '/_control/credentials');
    assert.deepEqual([record.id, record.status, record.claims], [approved.vcId, 1, 1]);
  });

  test('the named issuer and tamper reach the credential', async () => {
    const agent = newAgent();
    await bind(agent);
    const [, org] = Object.entries(issuerKeyMap());
    await sandbox.control('POST', '/_control/relay/approve', { ...approval, issuer: org[0], tamper: 'expired' });
    const vc = sm2.doDecrypt((await claim(agent)).data.encryptedVc.slice(2), agent.privateKey, 1);
    assert.equal(verifyCredential(vc, { issuerPublicKey: org[1] }).reason, 'credential expired');
  });

  const stranger = newAgent();
  const refused = [
    { name: 'signed by another key', opts: { signer: stranger.privateKey }, code: 40002 },
    { name: 'timestamp too old', opts: { timestamp: String(now() - 301 - 60) }, code: 40003 },
    { name: 'timestamp in the future', opts: { timestamp: String(now() + 301 + 60) }, code: 40003 },
    { name: 'timestamp not decimal', opts: { timestamp: 'abc' }, code: 40003 },
    { name: 'unknown nonce', opts: { nonce: 'no-such-nonce' }, code: 40004 },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, async () => {
      const agent = newAgent();
      await bind(agent);
      await sandbox.control('POST', '/_control/relay/approve', { ...approval, nonce: agent.nonce });
      assert.equal((await claim(agent, c.opts)).code, c.code);
    });
  }

  test('refused: signature not hex, and a missing field', async () => {
    const agent = newAgent();
    await bind(agent);
    const timestamp = String(now());
    assert.equal((await call('POST', '/api/relay/claim', { signature: 'zz', nonce: agent.nonce, timestamp })).code, 40002);
    assert.equal((await call('POST', '/api/relay/claim', { nonce: agent.nonce, timestamp })).code, 40001);
  });

  test('refused: a rejected bind, which cannot then be approved', async () => {
    const agent = newAgent();
    await bind(agent);
    await sandbox.control('POST', '/_control/relay/reject', {});
    assert.equal((await claim(agent)).code, 40006);
    await assert.rejects(sandbox.control('POST', '/_control/relay/approve', { ...approval, nonce: agent.nonce }), /409/);
  });

  test('refused: an expired bind', async () => {
    await sandbox.control('POST', '/_control/relay/bind-expiry', { seconds: -1 });
    const agent = newAgent();
    await bind(agent);
    assert.equal((await claim(agent)).code, 40005);
  });
});

test('status of an unknown credential', async () => {
  assert.deepEqual((await call('GET', '/api/relay/vc/status/urn:uuid:nothing')).code, 40401);
});

describe('mini-program pages', () => {
  const agent = newAgent();
  const qr = (page, fields) => `${sandbox.url}${page}?fields=${encodeURIComponent(JSON.stringify(fields))}`;
  const expectedFingerprint = () => {
    const hex = sm3(agent.publicKey).toUpperCase();
    return `${hex.slice(0, 4)}-${hex.slice(4, 8)}-${hex.slice(8, 12)}`;
  };

  test('the apply page shows the fingerprint and both buttons', async () => {
    const res = await fetch(qr('/pages/apply/agentvc', { agent_pubkey: agent.publicKey, nonce: agent.nonce }));
    assert.equal(res.status, 200);
    const html = await res.text();
    assert.ok(html.includes(`<strong id="fingerprint">${expectedFingerprint()}</strong>`));
    for (const part of ['/_control/relay/approve', '/_control/relay/reject', 'agentName', 'agentDomain', 'linkedPerson']) {
      assert.ok(html.includes(part), part);
    }
  });

  test('the revoke page shows fingerprint and credential ID, escaped', async () => {
    const res = await fetch(qr('/pages/revoke/agentvc', { agent_pubkey: agent.publicKey, vc_id: '<b>"x"</b>' }));
    const html = await res.text();
    assert.ok(html.includes(expectedFingerprint()));
    assert.ok(html.includes('&#60;b&#62;&#34;x&#34;&#60;/b&#62;'));
    assert.ok(!html.includes('<b>'));
    assert.ok(html.includes('/_control/relay/revoke'));
  });

  const other = [
    { name: 'plain agent_pubkey parameter', query: () => `agent_pubkey=${agent.publicKey}`, status: 200 },
    { name: 'fields as query pairs', query: () => `fields=${encodeURIComponent(`agent_pubkey=${agent.publicKey}`)}`, status: 200 },
    { name: 'no key', query: () => 'fields=%7B%7D', status: 400 },
    { name: 'key off the curve', query: () => `agent_pubkey=04${'1'.repeat(128)}`, status: 400 },
  ];
  for (const c of other) {
    test(`apply page: ${c.name}`, async () => {
      const res = await fetch(`${sandbox.url}/pages/apply/agentvc?${c.query()}`);
      assert.equal(res.status, c.status);
      if (c.status === 200) assert.ok((await res.text()).includes(expectedFingerprint()));
    });
  }
});
