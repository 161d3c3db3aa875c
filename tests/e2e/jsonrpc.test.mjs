// Line-level JSON-RPC over stdio against the raw binary: framing, error codes, version
// negotiation, notifications, concurrency and process end.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { logRecords, spawnServer, startSandbox } from './lib/harness.mjs';

const PARSE_ERROR = -32700;
const INVALID_REQUEST = -32600;
const METHOD_NOT_FOUND = -32601;
const INVALID_PARAMS = -32602;

function assertPingAnswer(res) {
  assert.equal(res.jsonrpc, '2.0');
  assert.deepEqual(res.result, {}, JSON.stringify(res));
}

describe('JSON-RPC over stdio', () => {
  let sandbox;
  before(async () => { sandbox = await startSandbox(); });
  after(async () => { await sandbox?.stop(); });

  describe('one initialized session', () => {
    let srv;
    before(async () => {
      srv = await spawnServer();
      await srv.initialize();
      await sandbox.waitForRequests(1); // the start-up release check
    });
    after(async () => { await srv?.dispose(); });

    test('a line that is not JSON gets a parse error and the session goes on', async () => {
      srv.sendLine('not json');
      const res = await srv.waitForMessage((m) => m.error?.code === PARSE_ERROR, 'the parse error');
      assert.equal(res.jsonrpc, '2.0');
      assert.equal(res.id, null);
      assertPingAnswer(await srv.request('ping'));
    });

    test('a request without the jsonrpc member is invalid', async () => {
      srv.send({ id: 'no-version', method: 'ping' });
      const res = await srv.waitForMessage((m) => m.error?.code === INVALID_REQUEST, 'the invalid-request error');
      // The id may be echoed or, since the request was rejected whole, be null.
      assert.ok(res.id === 'no-version' || res.id === null, JSON.stringify(res));
      assert.ok(!srv.messages.some((m) => m.id === 'no-version' && 'result' in m), 'an invalid request was served');
      assertPingAnswer(await srv.request('ping'));
    });

    const errorCases = [
      { name: 'unknown method', method: 'no/such/method', params: {}, code: METHOD_NOT_FOUND },
      { name: 'unknown tool', method: 'tools/call', params: { name: 'no_such_tool', arguments: {} }, code: INVALID_PARAMS },
    ];
    for (const c of errorCases) {
      test(`${c.name} is a JSON-RPC error ${c.code}`, async () => {
        const res = await srv.request(c.method, c.params);
        assert.equal(res.jsonrpc, '2.0');
        assert.equal(res.error?.code, c.code, JSON.stringify(res));
        assert.equal(typeof res.error.message, 'string');
        assert.ok(!('result' in res));
      });
    }

    test('arguments of the wrong type are a tool error, not a JSON-RPC error', async () => {
      await sandbox.reset();
      const res = await srv.request('tools/call', { name: 'system_update', arguments: [1] });
      assert.ok(!('error' in res), JSON.stringify(res));
      assert.equal(res.result.isError, true);
      assert.equal(res.result.content.length, 1);
      assert.equal(res.result.content[0].type, 'text');
      assert.ok(res.result.content[0].text.startsWith('validating "arguments": '), res.result.content[0].text);
      assert.deepEqual(await sandbox.requests(), [], 'the handler must not run');
    });

    test('notifications are never answered', async () => {
      srv.notify('notifications/no-such-notification', {});
      srv.notify('ping'); // a request method without an id is still a notification
      srv.notify('notifications/cancelled', { requestId: 999999, reason: 'test' });
      const before = srv.messages.length;
      const id = srv.sendRequest('ping');
      assertPingAnswer(await srv.response(id));
      // Answers come in order on one stream, so anything for the notifications would be here.
      assert.deepEqual(srv.messages.slice(before).map((m) => m.id), [id]);
    });

    test('a slow tool call does not hold up a later ping', async () => {
      await sandbox.reset();
      await sandbox.fault({ delay_ms: 2000, count: 1 });
      const callId = srv.sendRequest('tools/call', { name: 'system_update', arguments: {} });
      await sandbox.waitForRequests(1); // the call is now in flight
      const pingId = srv.sendRequest('ping');
      const [call] = await Promise.all([srv.response(callId), srv.response(pingId)]);
      const order = srv.messages.map((m) => m.id).filter((id) => id === callId || id === pingId);
      assert.deepEqual(order, [pingId, callId]);
      assert.ok(!call.result.isError, JSON.stringify(call));
    });
  });

  const negotiation = [
    { asked: '2024-11-05', answered: '2024-11-05' },
    { asked: '2025-11-25', answered: '2025-11-25' },
    // An unknown version gets the server's latest.
    { asked: '2099-01-01', answered: '2025-11-25' },
  ];
  for (const c of negotiation) {
    test(`initialize asking ${c.asked} gets ${c.answered}`, async () => {
      const srv = await spawnServer();
      try {
        const result = await srv.initialize(c.asked);
        assert.equal(result.protocolVersion, c.answered);
        assert.deepEqual(result.serverInfo, { name: 'norvalith-mcp-server', version: 'v1.2.8' });
        assert.ok(result.capabilities?.tools, JSON.stringify(result.capabilities));
      } finally {
        await srv.dispose();
      }
    });
  }

  test('closing stdin ends with exit 0; stdout carried only JSON-RPC', async () => {
    const srv = await spawnServer();
    try {
      await srv.initialize();
      await srv.request('tools/list', {});
      await srv.request('tools/call', { name: 'system_update', arguments: {} });
      srv.sendLine('not json');
      await srv.request('ping');
      srv.closeStdin();
      const status = await srv.waitForExit();
      assert.deepEqual(status, { code: 0, signal: null }, srv.stderr.text);
      assert.ok(srv.stdoutLines.length >= 5);
      for (const line of srv.stdoutLines) {
        let msg;
        assert.doesNotThrow(() => { msg = JSON.parse(line); }, `stdout line is not JSON: ${line}`);
        assert.equal(msg.jsonrpc, '2.0', line);
      }
      assert.ok(logRecords(srv.stderr.text).some((r) => r.level === 'INFO' && r.message === 'mcp-server stopped'));
    } finally {
      await srv.dispose();
    }
  });

  // The platform's names for the signals; the interrupt's is fixed, the others' only present.
  const signals = [
    { signal: 'SIGINT', name: 'interrupt' },
    { signal: 'SIGTERM', name: null },
  ];
  for (const c of signals) {
    test(`${c.signal} while serving cancels the session and exits 1`, async () => {
      const srv = await spawnServer();
      try {
        await srv.initialize();
        srv.child.kill(c.signal);
        const status = await srv.waitForExit();
        const records = logRecords(srv.stderr.text);
        assert.deepEqual(status, { code: 1, signal: null }, srv.stderr.text);
        const received = records.findIndex((r) => r.level === 'INFO' &&
          (c.name ? r.message === `received signal ${c.name}, shutting down`
            : /^received signal \S.*, shutting down$/.test(r.message)));
        const failed = records.findIndex((r) => r.level === 'ERROR' && r.message === 'server error: context canceled');
        assert.ok(received >= 0, srv.stderr.text);
        assert.ok(failed > received, srv.stderr.text);
        assert.ok(!records.some((r) => r.message === 'mcp-server stopped'), srv.stderr.text);
      } finally {
        await srv.dispose();
      }
    });
  }
});
