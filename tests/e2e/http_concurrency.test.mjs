// Many agents at once over HTTP: links, status and signatures in parallel must
// each come back right, with no cross-talk between agents. Run against a
// ThreadSanitizer build by pointing NORVALITH_BIN at it.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import smCrypto from 'sm-crypto';

import { startHttpServer, startSandbox } from './lib/harness.mjs';

const AGENTS = 20;
const CALLS_PER_AGENT = 10;

let sandbox;
let server;
const agent = new http.Agent({ keepAlive: true, maxSockets: 48 });
before(async () => {
  sandbox = await startSandbox();
  server = await startHttpServer();
});
after(async () => {
  agent.destroy();
  await server?.stop();
  await sandbox?.stop();
});

let nextId = 1;
function callTool(agentId, name, args = {}) {
  const u = new URL(server.url);
  const payload = JSON.stringify({ jsonrpc: '2.0', id: nextId++, method: 'tools/call', params: { name, arguments: args } });
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: u.pathname, method: 'POST', agent,
      headers: {
        'content-type': 'application/json', accept: 'application/json, text/event-stream',
        'x-agent-id': agentId, 'content-length': Buffer.byteLength(payload),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        try {
          assert.equal(res.statusCode, 200);
          const result = JSON.parse(Buffer.concat(chunks).toString('utf8')).result;
          resolve({ json: JSON.parse(result.content[0].text), isError: result.isError === true });
        } catch (e) {
          reject(e);
        }
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

test(`${AGENTS} agents, ${AGENTS * (CALLS_PER_AGENT + 1)} tool calls at once: every answer belongs to its agent`, async () => {
  const ids = Array.from({ length: AGENTS }, (_, i) => `agent-${i}`);
  const links = await Promise.all(ids.map((id) => callTool(id, 'identity_link')));
  const keys = new Map();
  links.forEach((l, i) => {
    assert.equal(l.isError, false, JSON.stringify(l.json));
    keys.set(ids[i], l.json.agent_pubkey);
  });
  assert.equal(new Set(keys.values()).size, AGENTS, 'every agent has its own key');

  const calls = [];
  for (const id of ids) {
    for (let i = 0; i < CALLS_PER_AGENT; i++) {
      if (i % 2 === 0) {
        calls.push(callTool(id, 'identity_status').then((r) => {
          assert.equal(r.json.status, 'pending', `${id}: ${JSON.stringify(r.json)}`);
          assert.equal(r.json.agent_pubkey, keys.get(id));
        }));
      } else {
        const data = `${id} message ${i}`;
        calls.push(callTool(id, 'crypto_sign', { data }).then((r) => {
          assert.equal(r.isError, false, `${id}: ${JSON.stringify(r.json)}`);
          assert.equal(r.json.signer_public_key, keys.get(id));
          assert.equal(r.json.data_hash, smCrypto.sm3(data));
        }));
      }
    }
  }
  await Promise.all(calls);
  assert.doesNotMatch(server.stderr.text, /ThreadSanitizer|AddressSanitizer|runtime error/);
});
