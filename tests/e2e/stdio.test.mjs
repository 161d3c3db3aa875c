// The binary in stdio mode driven by the official MCP client, with the sandbox standing
// in for the release server.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { LOG_LINE, logRecords, resultText, startClient, startSandbox } from './lib/harness.mjs';

const CURRENT = 'v1.2.8';
const FETCH_FAILED = '无法连接更新服务器，请检查网络后重试: ';
const newer = (latest) =>
  `新版本 ${latest} 可用（当前 ${CURRENT}），请运行 npm update norvalith 或 npm i norvalith@latest 升级，升级后重启 MCP 客户端即可自动完成更新`;
const updateText = (updated, message) => JSON.stringify({ updated, message });
const upToDate = (version) => updateText(false, `当前已是最新版本 ${version}`);
const fetchError = (detail) => JSON.stringify({ error: FETCH_FAILED + detail });

// What the release server answers → the exact tool text, or the error text's prefix.
const releaseCases = [
  { name: 'newer patch', version: 'v1.2.9', text: updateText(true, newer('v1.2.9')) },
  // Numeric, not textual, comparison; the "v" is optional.
  { name: 'newer minor without v', version: '1.10.0', text: updateText(true, newer('1.10.0')) },
  { name: 'same version', version: 'v1.2.8', text: upToDate('v1.2.8') },
  // The message names what the server reported, not the running version.
  { name: 'older version', version: 'v1.2.7', text: upToDate('v1.2.7') },
  { name: 'pre-release never newer', version: 'v2.0.0-rc1', text: upToDate('v2.0.0-rc1') },
  { name: 'two parts never newer', version: 'v2.0', text: upToDate('v2.0') },
  { name: 'four parts never newer', version: 'v9.0.0.0', text: upToDate('v9.0.0.0') },
  { name: 'capital V never newer', version: 'V9.0.0', text: upToDate('V9.0.0') },
  { name: 'status 500', fault: { status: 500 }, isError: true,
    text: fetchError('dist server: unexpected status 500') },
  { name: 'body not JSON', fault: { body: 'not json at all' }, isError: true,
    prefix: fetchError('decode version response: ').slice(0, -2) },
  { name: 'version of the wrong type', fault: { body: '{"version":129}' }, isError: true,
    prefix: fetchError('decode version response: ').slice(0, -2) },
  { name: 'empty version', fault: { body: '{"version":""}' }, isError: true,
    text: fetchError('dist server: empty version in response') },
  { name: 'missing version', fault: { body: '{"release_date":"2026-12-01"}' }, isError: true,
    text: fetchError('dist server: empty version in response') },
  // One JSON value is read from the body; what follows it is not looked at.
  { name: 'only the first JSON value counts', fault: { body: '{"version":"v1.2.9"}\n{"version":"v0.0.1"}' },
    text: updateText(true, newer('v1.2.9')) },
  // A client may retry once when a reused connection turns out dead, so the count is open.
  { name: 'connection dropped', fault: { drop: true }, isError: true, anyRequests: true,
    contains: FETCH_FAILED + 'dist server request failed: ' },
];

describe('stdio mode through the MCP client', () => {
  let sandbox;
  before(async () => { sandbox = await startSandbox(); });
  after(async () => { await sandbox?.stop(); });

  describe('one session', () => {
    let srv;
    before(async () => {
      srv = await startClient();
      // Let the start-up release check land first so it is not counted as a tool call's.
      await sandbox.waitForRequests(1);
    });
    after(async () => { await srv?.close(); });

    test('advertises its name and build version', () => {
      assert.deepEqual(srv.client.getServerVersion(), { name: 'norvalith-mcp-server', version: CURRENT });
    });

    test('lists system_update with an empty closed argument schema', async () => {
      const { tools } = await srv.client.listTools();
      const tool = tools.find((t) => t.name === 'system_update');
      assert.ok(tool, `system_update not in ${tools.map((t) => t.name).join(', ')}`);
      assert.deepEqual(tool.inputSchema, { type: 'object', additionalProperties: false });
      assert.equal(typeof tool.description, 'string');
      assert.ok(tool.description.trim().length > 0);
    });

    for (const c of releaseCases) {
      test(`system_update: ${c.name}`, async () => {
        await sandbox.reset();
        if (c.version !== undefined) await sandbox.setRelease(c.version);
        if (c.fault) await sandbox.fault(c.fault);

        const result = await srv.client.callTool({ name: 'system_update' });
        const text = resultText(result);
        assert.equal(result.isError ?? false, c.isError ?? false, text);
        if (c.text !== undefined) assert.equal(text, c.text);
        if (c.prefix !== undefined) assert.ok(text.startsWith(c.prefix), text);
        if (c.contains !== undefined) assert.ok(text.includes(c.contains), text);
        // Every result, good or bad, is one JSON object.
        JSON.parse(text);

        const seen = await sandbox.requests();
        if (c.anyRequests) {
          assert.ok(seen.length >= 1);
        } else {
          assert.equal(seen.length, 1, 'system_update must ask the release server exactly once');
        }
        // A plain GET of the resource: no query, no body.
        assert.equal(seen[0].method, 'GET');
        assert.equal(seen[0].url, '/api/version/latest');
        assert.equal(seen[0].body, '');
      });
    }

    test('system_update rejects an unknown argument before asking the release server', async () => {
      await sandbox.reset();
      const result = await srv.client.callTool({ name: 'system_update', arguments: { foo: 1 } });
      assert.equal(result.isError, true);
      const text = resultText(result);
      assert.ok(text.startsWith('validating "arguments": '), text);
      assert.deepEqual(await sandbox.requests(), []);
    });

    test('system_update reports an unreachable release server', async () => {
      await sandbox.stop();
      try {
        const result = await srv.client.callTool({ name: 'system_update' });
        assert.equal(result.isError, true);
        const text = resultText(result);
        assert.ok(text.startsWith(JSON.stringify({ error: FETCH_FAILED + 'dist server request failed: ' }).slice(0, -2)), text);
      } finally {
        sandbox = await startSandbox();
      }
    });
  });

  test('start-up check logs an available update', async () => {
    await sandbox.reset();
    await sandbox.setRelease('v1.2.9');
    const srv = await startClient();
    try {
      const warn = await srv.stderr.waitForLine(/\[WARN\] new version available: /, 'the update warning');
      assert.match(warn, LOG_LINE);
      assert.ok(warn.endsWith('[WARN] new version available: v1.2.8 → v1.2.9, use system_update to upgrade'), warn);
      const lines = srv.stderr.lines;
      const info = lines.findIndex((l) => l.endsWith('[INFO] update available: v1.2.8 → v1.2.9 (platform=linux-amd64)'));
      assert.ok(info >= 0, srv.stderr.text);
      // The checker logs its finding before the start-up task warns about it.
      assert.ok(info < lines.indexOf(warn), srv.stderr.text);
      assert.equal((await sandbox.requests()).length, 1, 'the start-up check asks once');
    } finally {
      await srv.close();
    }
  });

  // Library records reach the log only at debug level. Closing the session is a clean end.
  const levelCases = [
    { name: 'debug', args: ['--log-level', 'debug'], libraryLines: true },
    { name: 'default', args: [], libraryLines: false },
  ];
  for (const c of levelCases) {
    test(`${c.name} log level; closing the session exits 0`, async () => {
      await sandbox.reset();
      const srv = await startClient({ args: c.args });
      let status;
      try {
        await srv.client.ping();
      } finally {
        status = await srv.close();
      }
      const text = srv.stderr.text;
      assert.deepEqual(status, { code: 0, signal: null }, text);
      const records = logRecords(text);
      for (const r of records) assert.notEqual(r.level, null, `not a log line: ${r.line}`);
      assert.equal(records.some((r) => r.level === 'DEBUG' && r.message.includes('mcp: server run start')), c.libraryLines, text);

      // Start-up and shutdown lines, in their order.
      const expected = [
        /^mcp-server starting \(stdio mode\)$/,
        /^endpoints mode=\S+ relay=\S+ mart=\S+ qr_apply=\S+$/,
        new RegExp(`^agent-id: e2e-agent, data dir: ${escapeRegExp(srv.dataDir)}$`),
        /^starting stdio transport$/,
        /^mcp-server stopped$/,
      ];
      const info = records.filter((r) => r.level === 'INFO').map((r) => r.message);
      let at = -1;
      for (const pattern of expected) {
        const next = info.findIndex((m, i) => i > at && pattern.test(m));
        assert.ok(next > at, `no ${pattern} after line ${at} in:\n${info.join('\n')}`);
        at = next;
      }
    });
  }
});

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
