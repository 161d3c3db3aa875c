// HTTP mode through the official client's streamable HTTP transport and raw
// requests: one fresh registry per request for the agent in x-agent-id, the
// status rules of the transport, the bearer token off loopback, and shutdown.

import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import {
  connectHttp, makeTempDir, removeDirs, resultText, runCli, startHttpServer, startSandbox,
} from './lib/harness.mjs';
import { DEFAULT_APPROVAL, qrFields } from './lib/lifecycle.mjs';

let sandbox;
let server;
const clients = [];
before(async () => {
  sandbox = await startSandbox();
  server = await startHttpServer();
});
after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  await server?.stop();
  await sandbox?.stop();
});
afterEach(() => sandbox.reset());

const MCP_HEADERS = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };

/** A raw request with node:http, which sends the headers exactly as given (Host included). */
function rpc(body, headers = {}, { method = 'POST', url = server.url } = {}) {
  const u = new URL(url);
  const payload = body === undefined || method === 'GET' ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: u.pathname, method, agent: false,
      headers: { ...MCP_HEADERS, ...headers, 'content-length': Buffer.byteLength(payload) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: res.statusCode, headers: new Headers(res.headers), text, json: () => JSON.parse(text) });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

let nextId = 1;
/** One tools/call as a raw POST for `agentId` under the header spelling `header`. */
async function tool(agentId, name, args = {}, header = 'x-agent-id') {
  const res = await rpc({ jsonrpc: '2.0', id: nextId++, method: 'tools/call', params: { name, arguments: args } },
    { [header]: agentId });
  assert.equal(res.status, 200, res.text);
  const result = res.json().result;
  return { json: JSON.parse(result.content[0].text), isError: result.isError === true };
}

async function client(agentId) {
  const c = await connectHttp(server.url, { agentId });
  clients.push(c);
  return c;
}

describe('agents over HTTP', () => {
  test('without x-agent-id the server initialises and offers nothing', async () => {
    const c = await client(undefined);
    assert.deepEqual((await c.listTools()).tools, []);
  });

  test('the header is matched in any letter case and the value used as sent', async () => {
    const link = await tool('a1', 'identity_link', {}, 'x-agent-id');
    assert.equal(link.isError, false, JSON.stringify(link.json));
    const status = await tool('a1', 'identity_status', {}, 'X-Agent-Id');
    assert.equal(status.json.status, 'pending');
    assert.equal(status.json.agent_pubkey, link.json.agent_pubkey);
    assert.equal((await tool('A1', 'identity_status')).json.status, 'unlinked', 'values are case-sensitive');
  });

  test('two agents keep separate states and directories', async () => {
    const before = readdirSync(path.join(server.dataDir, 'agents')).length;
    const one = await tool('agent-one', 'identity_link');
    const two = await tool('agent-two', 'identity_link');
    assert.notEqual(one.json.agent_pubkey, two.json.agent_pubkey);
    assert.notEqual(path.dirname(path.dirname(one.json.qr_html_path)), path.dirname(path.dirname(two.json.qr_html_path)));
    assert.equal(readdirSync(path.join(server.dataDir, 'agents')).length, before + 2);
    await sandbox.control('POST', '/_control/relay/approve', { nonce: qrFields(one.json.qr_url).nonce, ...DEFAULT_APPROVAL });
    // The poller outlives the request that started it.
    let status;
    for (let i = 0; i < 100 && status?.status !== 'linked'; i++) {
      await new Promise((r) => setTimeout(r, 200));
      status = (await tool('agent-one', 'identity_status')).json;
    }
    assert.equal(status.status, 'linked');
    assert.equal((await tool('agent-two', 'identity_status')).json.status, 'pending');
  });

  test('a full link and a presentation through the official client', async () => {
    const c = await client('http-agent');
    const call = async (name, args = {}) => {
      const r = await c.callTool({ name, arguments: args });
      return { json: JSON.parse(resultText(r)), isError: r.isError === true };
    };
    const names = (await c.listTools()).tools.map((t) => t.name);
    assert.equal(names[0], 'identity_link');
    const link = await call('identity_link');
    await sandbox.control('POST', '/_control/relay/approve', { nonce: qrFields(link.json.qr_url).nonce, ...DEFAULT_APPROVAL });
    let status;
    for (let i = 0; i < 100 && status?.status !== 'linked'; i++) {
      await new Promise((r) => setTimeout(r, 200));
      status = (await call('identity_status')).json;
    }
    assert.equal(status.status, 'linked');
    const vp = await call('identity_vp', { aud: 'did:example:verifier' });
    assert.equal(vp.isError, false, JSON.stringify(vp.json));
    assert.ok(vp.json.vp_sd_jwt ?? vp.json.vp, JSON.stringify(vp.json));
  });
});

describe('transport rules', () => {
  const init = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '0' } } };
  const rows = [
    { what: 'a Host that is not loopback', headers: { host: 'evil.example' }, status: 403, text: 'Forbidden: invalid Host header "evil.example"' },
    { what: 'a body that is not JSON by type', headers: { 'content-type': 'text/plain' }, status: 415, text: "Content-Type must be 'application/json'" },
    { what: 'an Accept without the event stream', headers: { accept: 'application/json' }, status: 400, text: "Accept must contain both 'application/json' and 'text/event-stream'" },
    { what: 'GET for a stream', method: 'GET', headers: { accept: 'text/event-stream' }, status: 405, text: 'Method Not Allowed', allow: 'POST' },
    { what: 'DELETE without a session', method: 'DELETE', status: 400, text: 'Bad Request: DELETE requires an Mcp-Session-Id header' },
    { what: 'PUT', method: 'PUT', status: 405, text: 'Method Not Allowed', allow: 'POST' },
    { what: 'an unknown protocol version', headers: { 'mcp-protocol-version': '1999-01-01' }, status: 400, text: 'Bad Request: Unsupported protocol version (supported versions: 2024-11-05, 2025-03-26, 2025-06-18, 2025-11-25)' },
  ];
  for (const r of rows) {
    test(`${r.what}: ${r.status}`, async () => {
      const res = await rpc(init, r.headers ?? {}, { method: r.method ?? 'POST' });
      assert.equal(res.status, r.status, res.text);
      assert.equal(res.text.trim(), r.text);
      if (r.allow) assert.equal(res.headers.get('allow'), r.allow);
    });
  }

  test('POST answers: JSON for a request, 202 for a notification, 400 for what is not JSON, 413 past 10 MiB', async () => {
    const ok = await rpc(init);
    assert.equal(ok.status, 200);
    assert.match(ok.headers.get('content-type'), /^application\/json/);
    assert.equal(ok.json().result.serverInfo.name, 'norvalith-mcp-server');
    assert.equal(ok.headers.get('mcp-session-id'), null, 'stateless: no session');
    assert.equal((await rpc({ jsonrpc: '2.0', method: 'notifications/initialized' })).status, 202);
    const garbage = await rpc('{"jsonrpc":');
    assert.equal(garbage.status, 400);
    assert.equal(garbage.json().error.code, -32700);
    const huge = await rpc(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping', params: { pad: 'x'.repeat(10 * 1024 * 1024) } }));
    assert.equal(huge.status, 413);
    assert.equal((await rpc({ jsonrpc: '2.0', id: 3, method: 'ping' })).status, 200, 'still serving');
  });

  test('answers go out uncompressed even to a client that accepts brotli or gzip', async () => {
    // Compressing each answer (brotli at its slowest setting) cost far more
    // than it saved, and a large result made it a lever for wasting CPU.
    const res = await rpc({ jsonrpc: '2.0', id: 4, method: 'tools/list' },
      { 'accept-encoding': 'br, gzip, deflate', 'x-agent-id': 'compression-agent' });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-encoding'), null);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.equal(res.json().result.tools.length, 21);
  });
});

describe('request log', () => {
  test('debug shows every body, with the data to sign or encrypt only by length; info shows none', async () => {
    const secret = 'plaintext-that-must-stay-private';
    const debug = await startHttpServer({ args: ['--log-level', 'debug'] });
    const quiet = await startHttpServer();
    try {
      for (const s of [debug, quiet]) {
        await rpc({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'identity_link', arguments: {} } },
          { 'x-agent-id': 'logged' }, { url: s.url });
        for (const name of ['crypto_encrypt', 'crypto_sign']) {
          const res = await rpc({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name, arguments: { data: secret } } },
            { 'x-agent-id': 'logged' }, { url: s.url });
          assert.equal(res.status, 200);
        }
      }
      assert.match(debug.stderr.text, /\[DEBUG\] mcp raw request: agent=logged POST \/mcp body=\{"jsonrpc":"2.0","id":1,"method":"tools\/call"/);
      assert.match(debug.stderr.text, new RegExp(`"name":"crypto_encrypt","arguments":\\{"data":"<${secret.length} bytes>"\\}`));
      assert.ok(!debug.stderr.text.includes(secret), 'the plaintext never reaches the log');
      assert.ok(!quiet.stderr.text.includes('mcp raw request'));
    } finally {
      await debug.stop();
      await quiet.stop();
    }
  });
});

describe('listening off loopback', () => {
  test('refused without a token file', async () => {
    const r = await runCli(['http', '--host', '0.0.0.0', '--port', '0']);
    assert.equal(r.code, 2);
    assert.match(r.stderr, /refusing to listen on 0\.0\.0\.0: it is not a loopback address, and without --auth-token-file/);
  });

  test('with a token file every request must carry the bearer token', async () => {
    const dir = await makeTempDir('norvalith-e2e-token-');
    const tokenFile = path.join(dir, 'token');
    writeFileSync(tokenFile, 's3cret-token\n', { mode: 0o600 });
    const open = await startHttpServer({ host: '0.0.0.0', args: ['--auth-token-file', tokenFile] });
    try {
      const ping = { jsonrpc: '2.0', id: 1, method: 'ping' };
      const url = open.url;
      for (const [auth, status] of [[undefined, 401], ['Bearer wrong', 401], ['Bearer s3cret-token2', 401], ['s3cret-token', 401], ['Bearer s3cret-token', 200], ['bearer s3cret-token', 200]]) {
        const res = await rpc(ping, auth === undefined ? {} : { authorization: auth }, { url });
        assert.equal(res.status, status, `${auth}: ${res.text}`);
        if (status === 401) assert.equal(res.headers.get('www-authenticate'), 'Bearer');
      }
      const c = await connectHttp(url, { agentId: 'tok', headers: { authorization: 'Bearer s3cret-token' } });
      assert.ok((await c.listTools()).tools.length > 0);
      await c.close();
      assert.ok(!open.stderr.text.includes('s3cret-token'), 'the token never reaches the log');
    } finally {
      await open.stop();
      await removeDirs(dir);
    }
  });
});

describe('shutdown', () => {
  test('an interrupt while idle exits 0 after "mcp-server stopped"', async () => {
    const s = await startHttpServer();
    const c = await connectHttp(s.url, { agentId: 'idle' });
    await c.listTools(); // leaves an idle keep-alive connection open
    const { code } = await s.stop('SIGINT');
    await c.close().catch(() => {});
    assert.equal(code, 0);
    assert.match(s.stderr.text, /\[INFO\] received signal interrupt, shutting down\n.*\[INFO\] mcp-server stopped\n/);
  });

  test('a request still running 5 s after the interrupt: time-out path and exit 1', async () => {
    const s = await startHttpServer();
    await sandbox.fault({ route: '/api/relay/bind', delay_ms: 9000 });
    const slow = rpc({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'identity_link', arguments: {} } },
      { 'x-agent-id': 'slow' }, { url: s.url }).catch((e) => e);
    await s.stderr.waitForLine(/identity_link enter: id=slow/);
    const { code } = await s.stop('SIGTERM');
    assert.equal(code, 1);
    assert.match(s.stderr.text, /\[WARN\] http shutdown exceeded timeout \(5s\): context deadline exceeded/);
    assert.match(s.stderr.text, /\[ERROR\] http server exited: shutdown: context deadline exceeded/);
    await slow;
  });
});
