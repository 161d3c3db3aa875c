// The marketplace tools through the official MCP client against the sandbox
// marketplace, which verifies every presentation on its own: the agent's own
// listing, the codes kept on this machine, the public search and detail, and
// what the user is told for each refusal.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { issueCredential } from '../../sandbox/issuer.mjs';
import { BIN, startClient, startSandbox } from './lib/harness.mjs';
import { call, linkAndApprove, ok as okCall } from './lib/lifecycle.mjs';

const STORE_CLI = process.env.NORVALITH_STORE_CLI ?? path.join(path.dirname(BIN), 'tests/tools/store_cli');
const API = '/api/v1/openapi';
const STATE_CONFLICT = 'state conflict: current state is unlinked, tool not available';

let sandbox;
before(async () => { sandbox = await startSandbox(); });
after(async () => { await sandbox?.stop(); });

/** Calls a tool that must fail; answers its error text. */
async function refused(agent, name, args) {
  const r = await call(agent.client, name, args);
  assert.equal(r.isError, true, `${name} ${JSON.stringify(args)} succeeded: ${r.text}`);
  assert.deepEqual(Object.keys(r.json), ['error']);
  return r.json.error;
}

const ok = (agent, name, args) => okCall(agent.client, name, args);

/** Bodies the marketplace received on a route, parsed, oldest first. */
async function martBodies(route) {
  return (await sandbox.requests(API + route)).map((r) => JSON.parse(r.body));
}

async function martRequestCount() {
  return (await sandbox.control('GET', '/_control/requests')).filter((r) => r.path.startsWith(API)).length;
}

const products = () => sandbox.control('GET', '/_control/products');

/** Starts an agent and links it through the sandbox relay; the marketplace registration has run. */
async function linkedAgent(agentId, approval) {
  const agent = await startClient({ agentId });
  const { link, approved } = await linkAndApprove(agent.client, sandbox, approval);
  return Object.assign(agent, { id: agentId, pubkey: link.agent_pubkey, vc: approved.vc, vcId: approved.vcId });
}

/** Replaces the agent's stored credential, sealed as the server seals it. */
function storeCredential(agent, vc) {
  execFileSync(STORE_CLI, ['put-vc', agent.dataDir, agent.id], { input: vc, timeout: 20_000 });
}

function payloadOf(jws) {
  return JSON.parse(Buffer.from(jws.split('~')[0].split('.')[1], 'base64url').toString('utf8'));
}

describe('without a link', () => {
  let agent;
  before(async () => { agent = await startClient({ agentId: 'mart-unlinked' }); });
  after(async () => { await agent?.close(); });

  test('agents_list of an agent that never registered is an empty list', async () => {
    const r = await call(agent.client, 'agents_list');
    assert.equal(r.isError, false);
    assert.equal(r.text, '{"count":0,"product_codes":[]}');
  });

  test('product_search sends only the filters given and pages within bounds', async () => {
    const cases = [
      { args: {}, data: {}, page: { pageNo: 1, pageSize: 10 } },
      { args: { page_no: 0, page_size: 0 }, data: {}, page: { pageNo: 1, pageSize: 10 } },
      { args: { page_no: -1, page_size: 101 }, data: {}, page: { pageNo: 1, pageSize: 10 } },
      { args: { page_size: -5 }, data: {}, page: { pageNo: 1, pageSize: 10 } },
      { args: { page_no: 2, page_size: 100 }, data: {}, page: { pageNo: 2, pageSize: 100 } },
      { args: { page_size: 1 }, data: {}, page: { pageNo: 1, pageSize: 1 } },
      { args: { keyword: '', type: 0, verified: 0 }, data: {}, page: { pageNo: 1, pageSize: 10 } },
      { args: { keyword: 'weather', type: 2, verified: 1 }, data: { type: 2, keyword: 'weather', verified: 1 }, page: { pageNo: 1, pageSize: 10 } },
    ];
    for (const c of cases) {
      const before = (await martBodies('/products/search')).length;
      const result = await ok(agent, 'product_search', c.args);
      const sent = (await martBodies('/products/search')).slice(before);
      assert.deepEqual(sent, [{ data: c.data, page: c.page }], JSON.stringify(c.args));
      assert.deepEqual(Object.keys(result), ['list', 'total', 'current', 'size']);
      assert.equal(result.current, c.page.pageNo);
      assert.equal(result.size, c.page.pageSize);
    }
  });

  test('product_search finds the listed MCP product by keyword and type', async () => {
    const [seeded] = await products();
    const found = await ok(agent, 'product_search', { keyword: 'SANDBOX-weather', type: 2, verified: 1 });
    assert.deepEqual(found, {
      list: [{
        name: seeded.name, remark: seeded.remark, productCode: seeded.productCode, tags: seeded.tags,
        category: seeded.category, type: 2, verified: 1, apiUrl: seeded.apiUrl,
      }],
      total: 1, current: 1, size: 10,
    });
    assert.equal((await ok(agent, 'product_search', { keyword: 'weather', type: 1 })).total, 0);
  });

  test('product_detail of an "mcp_" product needs no link and sends no proof', async () => {
    const [seeded] = await products();
    const detail = await ok(agent, 'product_detail', { product_code: seeded.productCode });
    assert.equal(detail.productCode, seeded.productCode);
    assert.equal(detail.type, 2);
    assert.deepEqual(detail.detail, { tools: seeded.detail.tools });
    assert.deepEqual(await martBodies(`/products/${seeded.productCode}/detail`), [{}]);
  });

  test('agent products and the listing tools are refused before the marketplace', async () => {
    const sent = await martRequestCount();
    const cases = [
      { tool: 'product_detail', args: { product_code: `agent_${'0'.repeat(32)}` }, error: STATE_CONFLICT },
      { tool: 'product_detail', args: { product_code: 'agent_' }, error: STATE_CONFLICT },
      { tool: 'agents_register', args: { remark: 'r' }, error: STATE_CONFLICT },
      { tool: 'agents_update', args: { product_code: 'agent_x', remark: 'r' }, error: STATE_CONFLICT },
      { tool: 'agents_delist', args: { product_code: 'agent_x' }, error: STATE_CONFLICT },
      { tool: 'agents_relist', args: { product_code: 'agent_x' }, error: STATE_CONFLICT },
      { tool: 'agents_update', args: { product_code: '' }, error: 'product_code is required' },
      { tool: 'agents_delist', args: { product_code: '' }, error: 'product_code is required' },
      { tool: 'agents_relist', args: { product_code: '' }, error: 'product_code is required' },
      { tool: 'product_detail', args: { product_code: '' }, error: 'product_code is required' },
    ];
    for (const c of cases) assert.equal(await refused(agent, c.tool, c.args), c.error, `${c.tool} ${JSON.stringify(c.args)}`);
    assert.equal(await martRequestCount(), sent);
    // An empty code is refused before the call even starts.
    assert.doesNotMatch(agent.stderr.text, /agents_(delist|relist|update) enter: id=mart-unlinked productCode=\n/);
    assert.match(agent.stderr.text, /\[WARN\] agents_delist not linked: id=mart-unlinked err=state conflict/);
  });
});

describe('a linked agent', () => {
  const approvalA = { agentName: 'mart-e2e-agent', agentDomain: 'https://agent-a.example.test' };
  let a;
  let b;
  let autoCode;
  let code;
  before(async () => {
    a = await linkedAgent('mart-agent-a', approvalA);
    b = await linkedAgent('mart-agent-b', { agentName: 'mart-e2e-other', agentDomain: 'https://agent-b.example.test' });
  });
  after(async () => {
    await a?.close();
    await b?.close();
  });

  test('the registration after the link leaves its product code in agents_list', async () => {
    const listed = await ok(a, 'agents_list');
    assert.equal(listed.count, 1);
    [autoCode] = listed.product_codes;
    const product = (await products()).find((p) => p.productCode === autoCode);
    assert.equal(product.ownerPubkey, a.pubkey);
    assert.equal(product.name, approvalA.agentName);
  });

  test('register, search, update, detail, delist and relist one listing', async () => {
    const registered = await ok(a, 'agents_register', { remark: 'Translates contracts', tags: 'legal,translate', category: 3 });
    assert.deepEqual(Object.keys(registered), ['product_code', 'stored']);
    assert.match(registered.product_code, /^agent_[0-9a-f]{32}$/);
    assert.equal(registered.stored, true);
    code = registered.product_code;
    assert.deepEqual(await ok(a, 'agents_list'), { count: 2, product_codes: [autoCode, code] });

    // Name and endpoint come from the credential; the proof is the agent's own.
    const [sent] = (await martBodies('/agents/register')).slice(-1);
    assert.deepEqual(Object.keys(sent), ['name', 'remark', 'apiUrl', 'vpCredential', 'category', 'tags']);
    assert.equal(sent.name, approvalA.agentName);
    assert.equal(sent.apiUrl, approvalA.agentDomain);
    assert.equal(sent.vpCredential.agentPubkey, a.pubkey);
    assert.equal(sent.vpCredential.expectedNonce, payloadOf(sent.vpCredential.vpJwt).nonce);
    assert.equal(payloadOf(sent.vpCredential.vpJwt).aud, 'ra-devu');

    const found = await ok(a, 'product_search', { keyword: 'contracts', type: 1, verified: 1 });
    assert.deepEqual(found.list.map((p) => p.productCode), [code]);
    assert.equal(found.list[0].apiUrl, approvalA.agentDomain);

    assert.deepEqual(await ok(a, 'agents_update', {
      product_code: code, remark: 'Translates contracts and letters', website_url: 'https://a.example.test', tags: '', category: 0,
    }), { updated: true });
    const [update] = await martBodies(`/agents/${code}/update`);
    assert.deepEqual(Object.keys(update), ['vpCredential', 'remark', 'websiteUrl']);

    const detail = await ok(a, 'product_detail', { product_code: code });
    assert.equal(detail.remark, 'Translates contracts and letters');
    assert.equal(detail.websiteUrl, 'https://a.example.test');
    assert.equal(detail.tags, 'legal,translate');
    const [detailSent] = await martBodies(`/products/${code}/detail`);
    assert.equal(detailSent.vpCredential.agentPubkey, a.pubkey);

    assert.deepEqual(await ok(a, 'agents_delist', { product_code: code }), { delisted: true });
    assert.equal(await refused(a, 'agents_delist', { product_code: code }), '当前状态不允许下架，仅已上架状态可下架');
    assert.equal(await refused(a, 'product_detail', { product_code: code }), '商品不存在或已下架');
    assert.equal((await ok(a, 'product_search', { keyword: 'contracts' })).total, 0);
    assert.deepEqual(await ok(a, 'agents_relist', { product_code: code }), { listed: true });
    assert.equal(await refused(a, 'agents_relist', { product_code: code }), '当前状态不允许上架，仅已下架状态可上架');
    assert.equal((await ok(a, 'product_search', { keyword: 'contracts' })).total, 1);

    const log = a.stderr.text;
    for (const line of [
      `[INFO] agents_register ok: id=mart-agent-a productCode=${code}`,
      `[INFO] agents_update enter: id=mart-agent-a productCode=${code}`,
      `[INFO] agents_update ok: id=mart-agent-a productCode=${code}`,
      `[INFO] agents_delist ok: id=mart-agent-a productCode=${code}`,
      `[ERROR] agents_delist failed: id=mart-agent-a err=mart business error: message=MSG_02_0006`,
      `[ERROR] agents_relist failed: id=mart-agent-a err=mart business error: message=MSG_02_0005`,
      `[WARN] mart_products failed: 商品不存在或已下架`,
    ]) assert.ok(log.includes(line), `missing log line: ${line}`);
  });

  test('the marketplace refusals the agent can run into show their messages', async () => {
    const [otherCode] = (await ok(b, 'agents_list')).product_codes;
    const [seeded] = (await products()).filter((p) => p.type === 2);
    const cases = [
      { tool: 'agents_register', args: { remark: '' }, error: '注册失败，请检查参数完整性' },
      { tool: 'agents_register', args: { remark: 'contains sensitive-word here' }, error: '名称或描述包含敏感内容，请修改后重试' },
      { tool: 'agents_update', args: { product_code: `agent_${'0'.repeat(32)}`, remark: 'r' }, error: 'product_code 对应商品不存在' },
      { tool: 'agents_delist', args: { product_code: seeded.productCode }, error: 'product_code 对应商品不存在' },
      { tool: 'agents_delist', args: { product_code: otherCode }, error: '公钥与注册时不匹配，无权操作此 Agent' },
      { tool: 'product_detail', args: { product_code: 'mcp_missing' }, error: '商品不存在或已下架' },
    ];
    for (const c of cases) assert.equal(await refused(a, c.tool, c.args), c.error, `${c.tool} ${JSON.stringify(c.args)}`);
    assert.equal((await products()).find((p) => p.productCode === otherCode).status, 3, 'the foreign listing stays on sale');
    assert.deepEqual((await ok(a, 'agents_list')).count, 2, 'a refused registration stores no code');
  });

  test('answers the sandbox never gives on its own', async () => {
    const envelope = (message, data = null) => JSON.stringify({ code: 400, message, data });
    const cases = [
      { route: '/agents/register', body: envelope('MSG_01_0003'), error: '发证方不存在或已吊销，请确认身份凭证' },
      { route: '/agents/register', body: envelope('MSG_01_0002'), error: 'VP 验证未通过，请检查身份关联状态' },
      { route: '/agents/register', body: envelope('MSG_09_9999'), error: 'mart business error: message=MSG_09_9999' },
      { route: '/agents/register', body: JSON.stringify({ code: 200, message: 'MSG_00_0000', data: {} }), error: 'mart register: no product code in answer' },
      { route: '/products/search', status: 400, body: '{"message":"MSG_02_0006"}', error: '当前状态不允许下架，仅已上架状态可下架' },
      { route: '/products/search', status: 502, body: 'bad gateway', error: 'mart network error: mart http 502' },
    ];
    for (const c of cases) {
      await sandbox.fault({ route: API + c.route, body: c.body, status: c.status, count: 1 });
      const tool = c.route === '/agents/register' ? ['agents_register', { remark: 'r' }] : ['product_search', {}];
      assert.equal(await refused(a, ...tool), c.error, c.body);
    }
  });

  test('a swapped credential is caught before or by the marketplace', async () => {
    const issued = (extra) => issueCredential({
      subjectPublicKey: a.pubkey, id: a.vcId, linkedPerson: 'did:lxid:0123456789abcdef0123456789abcdef', ...approvalA, ...extra,
    });
    const calls = [
      ['agents_register', { remark: 'r' }],
      ['agents_update', { product_code: code, remark: 'r' }],
      ['agents_delist', { product_code: code }],
      ['agents_relist', { product_code: code }],
      ['product_detail', { product_code: code }],
    ];
    const cases = [
      // Signed by a trusted key but naming an issuer the server does not trust: no proof can be made.
      { vc: issued({ tamper: 'unknown-issuer' }), calls, error: /issuer pubkey not found$/, sends: false },
      // A trusted issuer's name on a signature the marketplace cannot verify.
      { vc: issued({ tamper: 'wrong-signer' }), calls: calls.slice(1, 2), error: /^VP 验证未通过，请检查身份关联状态$/, sends: true },
      { vc: issued({ agentName: '' }), calls: calls.slice(0, 1), error: /^VC 中缺少 agentName，无法注册$/, sends: false },
      { vc: issued({ agentDomain: '' }), calls: calls.slice(0, 1), error: /^VC 中缺少 agentDomain，无法注册$/, sends: false },
    ];
    try {
      for (const c of cases) {
        storeCredential(a, c.vc);
        const sent = await martRequestCount();
        for (const [tool, args] of c.calls) assert.match(await refused(a, tool, args), c.error, `${tool} ${c.error}`);
        assert.equal(await martRequestCount() > sent, c.sends, String(c.error));
      }
    } finally {
      storeCredential(a, a.vc);
    }
    assert.match(a.stderr.text, /\[ERROR\] agents_delist vp failed: id=mart-agent-a err=.*issuer pubkey not found/);
    assert.deepEqual(await ok(a, 'agents_update', { product_code: code, remark: 'back again' }), { updated: true });
  });

  test('a code the marketplace issued but this machine could not save is reported as not stored', async () => {
    const agentsDir = path.join(a.dataDir, 'agents');
    const [dir] = await readdir(agentsDir);
    const file = path.join(agentsDir, dir, 'agent-codes.json');
    const saved = await readFile(file);
    await writeFile(file, 'not json');
    try {
      const registered = await ok(a, 'agents_register', { remark: 'One more listing' });
      assert.match(registered.product_code, /^agent_[0-9a-f]{32}$/);
      assert.equal(registered.stored, false);
      assert.ok((await products()).some((p) => p.productCode === registered.product_code));
    } finally {
      await writeFile(file, saved);
    }
  });
});
