// The sandbox marketplace over HTTP, with presentations assembled here by hand from a
// sandbox-issued credential and signed with sm-crypto.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import smCrypto from 'sm-crypto';

import { ISSUERS, issueCredential } from '../../sandbox/issuer.mjs';
import { startSandbox } from './lib/harness.mjs';

const { sm2, sm3 } = smCrypto;
const SIGN = { der: true, hash: true, userId: '1234567812345678' };
const VC_CONTEXT = 'https://www.w3.org/ns/credentials/v2';
const BASE = '/api/v1/openapi';
const OK = 'MSG_00_0000';

const b64u = (data) => Buffer.from(data).toString('base64url');
const digest = (text) => b64u(Buffer.from(sm3(text), 'hex'));

let sandbox;
before(async () => { sandbox = await startSandbox(); });
after(async () => { await sandbox?.stop(); });
beforeEach(async () => { await sandbox.reset(); });

async function post(path, body) {
  const res = await fetch(sandbox.url + BASE + path, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(res.status, 200);
  return res.json();
}

/** A VpCredential for a holder: the whole credential enveloped in one disclosure. */
function vpCredential(holder, { issuer = ISSUERS[0], aud = 'ra-devu', nonce = 'nonce-1', issuerPubkey = issuer.publicKey } = {}) {
  const vc = issueCredential({ issuer, subjectPublicKey: holder.publicKey, agentName: 'weather-bot', agentDomain: 'https://weather.example.test' });
  const disclosure = b64u(JSON.stringify([b64u('0123456789abcdef'), 'id', `data:application/vc+sd-jwt,${vc}`]));
  const now = Math.floor(Date.now() / 1000);
  const payload = {
    '@context': [VC_CONTEXT], _sd_alg: 'SM3', aud, exp: now + 300, holder: holder.publicKey, iat: now, nonce,
    type: 'VerifiablePresentation',
    verifiableCredential: [{ '@context': [VC_CONTEXT], _sd: [digest(disclosure)], type: ['EnvelopedVerifiableCredential'] }],
  };
  const input = `${b64u(JSON.stringify({ alg: 'SM2', kid: holder.publicKey, typ: 'vp+sd-jwt' }))}.${b64u(JSON.stringify(payload))}`;
  const signature = b64u(Buffer.from(sm2.doSignature(input, holder.privateKey, SIGN), 'hex'));
  return { vpJwt: `${input}.${signature}~${disclosure}`, agentPubkey: holder.publicKey, issuerPubkey, expectedNonce: 'nonce-1' };
}

const holder = sm2.generateKeyPairHex();
const register = (extra = {}, vp = vpCredential(holder)) => post('/agents/register', {
  name: 'weather-bot', remark: 'Forecasts for agents', apiUrl: 'https://weather.example.test/a2a', vpCredential: vp,
  tags: 'weather', category: 2, skills: [{ skill_name: 'forecast', skill_desc: 'daily forecast' }],
  agentCard: { name: 'weather-bot' }, ...extra,
});

describe('agent lifecycle', () => {
  test('register, find, delist twice, relist, update, detail', async () => {
    const reg = await register();
    assert.equal(reg.message, OK);
    assert.equal(reg.code, 200);
    const code = reg.data.productCode;
    assert.match(code, /^agent_[0-9a-f]{32}$/);

    const search = await post('/products/search', { data: { keyword: 'WEATHER-bot', type: 1 }, page: { pageNo: 1, pageSize: 10 } });
    assert.equal(search.message, OK);
    assert.deepEqual(search.data, {
      list: [{ name: 'weather-bot', remark: 'Forecasts for agents', productCode: code, tags: 'weather', category: 2, type: 1, verified: 1, apiUrl: 'https://weather.example.test/a2a' }],
      total: 1, current: 1, size: 10,
    });

    const status = { vpCredential: vpCredential(holder) };
    assert.equal((await post(`/agents/${code}/delist`, status)).message, OK);
    assert.equal((await post(`/agents/${code}/delist`, status)).message, 'MSG_02_0006');
    assert.equal((await post('/products/search', { data: { keyword: 'weather-bot' }, page: { pageNo: 1, pageSize: 10 } })).data.total, 0);
    assert.equal((await post(`/products/${code}/detail`, {})).message, 'MSG_01_0007');
    assert.equal((await post(`/agents/${code}/list`, status)).message, OK);
    assert.equal((await post(`/agents/${code}/list`, status)).message, 'MSG_02_0005');

    assert.equal((await post(`/agents/${code}/update`, { ...status, remark: 'Hourly forecasts', endpointHidden: 1 })).message, OK);
    const detail = await post(`/products/${code}/detail`, {});
    assert.equal(detail.message, OK);
    const { createdTime, ...rest } = detail.data;
    assert.equal(typeof createdTime, 'number');
    assert.deepEqual(rest, {
      productCode: code, name: 'weather-bot', remark: 'Hourly forecasts', tags: 'weather', category: 2, type: 1, verified: 1,
      endpointHidden: 1,
      detail: { skills: [{ skill_name: 'forecast', skill_desc: 'daily forecast' }], agentCard: { name: 'weather-bot' } },
    });
  });

  test('another key may not change the listing', async () => {
    const code = (await register()).data.productCode;
    const other = sm2.generateKeyPairHex();
    assert.equal((await post(`/agents/${code}/update`, { vpCredential: vpCredential(other), remark: 'x' })).message, 'MSG_01_0006');
    assert.equal((await post(`/agents/${code}/delist`, { vpCredential: vpCredential(other) })).message, 'MSG_01_0006');
  });
});

describe('register refused', () => {
  const stranger = sm2.generateKeyPairHex();
  const cases = [
    { name: 'issuer key no one trusts', vp: () => vpCredential(holder, { issuerPubkey: stranger.publicKey }), message: 'MSG_01_0003' },
    { name: 'issuer key not a key', vp: () => vpCredential(holder, { issuerPubkey: 'abc' }), message: 'MSG_01_0003' },
    { name: 'other trusted issuer than the signer', vp: () => vpCredential(holder, { issuerPubkey: ISSUERS[1].publicKey }), message: 'MSG_01_0002' },
    { name: 'other audience', vp: () => vpCredential(holder, { aud: 'elsewhere' }), message: 'MSG_01_0002' },
    { name: 'other nonce', vp: () => vpCredential(holder, { nonce: 'nonce-2' }), message: 'MSG_01_0002' },
    { name: 'presented for another key', vp: () => ({ ...vpCredential(holder), agentPubkey: stranger.publicKey }), message: 'MSG_01_0002' },
    { name: 'no vpCredential', vp: () => null, message: 'MSG_01_0002' },
    { name: 'no remark', vp: () => vpCredential(holder), extra: { remark: '' }, message: 'MSG_01_0001' },
    { name: 'sensitive name', vp: () => vpCredential(holder), extra: { name: 'sensitive-word bot' }, message: 'MSG_01_0004' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await register(c.extra, c.vp());
      assert.deepEqual([r.message, r.data], [c.message, null]);
    });
  }
});

describe('products', () => {
  test('the seeded MCP server is found and detailed', async () => {
    const search = await post('/products/search', { data: { type: 2 }, page: { pageNo: 1, pageSize: 100 } });
    assert.equal(search.data.total, 1);
    const [item] = search.data.list;
    assert.match(item.productCode, /^mcp_[0-9a-f]{32}$/);
    const detail = await post(`/products/${item.productCode}/detail`, {});
    assert.equal(detail.data.detail.tools[0].tool_name, 'get_forecast');
  });

  test('pages', async () => {
    for (let i = 0; i < 3; i++) await register({ name: `bot-${i}` });
    const page = (pageNo, pageSize) => post('/products/search', { data: { type: 1 }, page: { pageNo, pageSize } });
    const second = await page(2, 2);
    assert.deepEqual([second.data.total, second.data.current, second.data.size, second.data.list.length], [3, 2, 2, 1]);
    assert.equal(second.data.list[0].name, 'bot-0');
  });

  const refused = [
    { name: 'page 0', path: '/products/search', body: { page: { pageNo: 0, pageSize: 10 } }, message: 'MSG_01_0001' },
    { name: 'page size 101', path: '/products/search', body: { page: { pageNo: 1, pageSize: 101 } }, message: 'MSG_01_0001' },
    { name: 'detail of no product', path: '/products/agent_00000000000000000000000000000000/detail', body: {}, message: 'MSG_01_0007' },
    { name: 'delist of no product', path: '/agents/agent_00000000000000000000000000000000/delist', body: { vpCredential: {} }, message: 'MSG_01_0005' },
  ];
  for (const c of refused) {
    test(`refused: ${c.name}`, async () => {
      assert.equal((await post(c.path, c.body)).message, c.message);
    });
  }
});
