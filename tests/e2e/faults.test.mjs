// Outside parties misbehaving at every step of the link road, and the server
// killed mid-way or given a damaged directory: each time a clear error result,
// no crash, no half-written or lost file, and a consistent state after restart.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { makeTempDir, removeDirs, startClient, startSandbox } from './lib/harness.mjs';
import {
  DEFAULT_APPROVAL, agentDir, call, linkAndApprove, ok, qrFields, waitForNotifications, waitForState,
} from './lib/lifecycle.mjs';

let sandbox;
const cleanups = [];
before(async () => { sandbox = await startSandbox(); });
after(async () => { await sandbox?.stop(); });
afterEach(async () => {
  while (cleanups.length) await cleanups.pop()();
  await sandbox.reset();
});

async function client(options = {}) {
  const c = await startClient(options);
  cleanups.push(async () => {
    const { code, signal } = await c.close();
    assert.equal(signal, null, `the server died by ${signal}:\n${c.stderr.text}`);
    assert.equal(code, 0, c.stderr.text);
  });
  return c;
}

async function keptDataDir() {
  const dir = await makeTempDir('norvalith-e2e-faults-');
  cleanups.unshift(() => removeDirs(dir));
  return dir;
}

/** Every regular file below the agent directory, with its bytes, except the QR pages. */
function snapshot(dataDir) {
  const out = {};
  const walk = (dir, rel) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      const r = path.join(rel, e.name);
      if (e.isDirectory()) { if (r !== 'qr') walk(p, r); } else out[r] = readFileSync(p).toString('base64');
    }
  };
  walk(agentDir(dataDir), '');
  return out;
}

const noTempFiles = (dataDir) => {
  const left = Object.keys(snapshot(dataDir)).filter((f) => /\.tmp|~$/.test(f));
  assert.deepEqual(left, [], 'no temporary file is left behind');
};

// What a misbehaving party can send, as sandbox faults.
const BAD_ANSWERS = [
  { what: 'dropped connection', fault: { drop: true } },
  { what: 'HTTP 503', fault: { status: 503, body: 'busy' } },
  { what: 'HTTP 400', fault: { status: 400, body: '{"code":40001}' } },
  { what: 'garbage', fault: { status: 200, body: '<html>not json' } },
  { what: 'an 11 MiB body', fault: { status: 200, body: `{"code":0,"data":"${'x'.repeat(1024)}"}`, repeat: 11 * 1024 } },
];

describe('relay misbehaving at the bind', () => {
  for (const bad of BAD_ANSWERS) {
    test(`${bad.what}: identity_link fails cleanly, the agent stays unlinked with its key`, async () => {
      const { client: c, dataDir } = await client();
      await sandbox.fault({ route: '/api/relay/bind', ...bad.fault });
      const r = await call(c, 'identity_link');
      assert.equal(r.isError, true);
      assert.match(r.json.error, /^post bind: relay /);
      assert.equal((await ok(c, 'identity_status')).status, 'unlinked');
      const files = snapshot(dataDir);
      assert.deepEqual(Object.keys(files), [path.join('key-material', 'agent.key')], 'only the key stays');

      // The next link, with the relay healthy again, reuses that key.
      await sandbox.reset();
      const link = await ok(c, 'identity_link');
      assert.equal(snapshot(dataDir)[path.join('key-material', 'agent.key')], files[path.join('key-material', 'agent.key')]);
      assert.equal(link.status, 'pending');
    });
  }
});

describe('relay misbehaving while the claim poller runs', () => {
  for (const bad of BAD_ANSWERS.slice(0, 4)) {
    test(`${bad.what} on the first claim: the link still completes once the relay recovers`, async () => {
      const { client: c, dataDir } = await client();
      await sandbox.fault({ route: '/api/relay/claim', count: 1, ...bad.fault });
      const link = await ok(c, 'identity_link');
      await sandbox.control('POST', '/_control/relay/approve', { nonce: qrFields(link.qr_url).nonce, ...DEFAULT_APPROVAL });
      // The notice comes after the automatic registration, the last write of the link.
      assert.equal((await waitForNotifications(c)).status, 'linked');
      noTempFiles(dataDir);
    });
  }

  test('a claim answer that is not a credential ends the link, keeping the key', async () => {
    const { client: c, dataDir } = await client();
    await sandbox.fault({ route: '/api/relay/claim', status: 200, body: '{"code":0,"message":"ok","data":{"encryptedVc":"04deadbeef"}}' });
    await ok(c, 'identity_link');
    await waitForState(c, 'unlinked');
    assert.deepEqual(Object.keys(snapshot(dataDir)), [path.join('key-material', 'agent.key')]);
  });
});

describe('marketplace misbehaving at the automatic registration', () => {
  for (const bad of BAD_ANSWERS) {
    test(`${bad.what}: the link still completes, with the failure notice`, async () => {
      const { client: c, dataDir } = await client();
      await sandbox.fault({ route: '/api/v1/openapi/agents/register', ...bad.fault });
      const { status } = await linkAndApprove(c, sandbox);
      assert.equal(status.notifications[0].type, 'mart_register_fail');
      assert.deepEqual((await ok(c, 'agents_list')).product_codes, [], 'no code is stored');
      noTempFiles(dataDir);
    });
  }
});

describe('relay misbehaving at the revocation gate', () => {
  test('only an unreachable relay lets a gated tool through; any other bad answer fails it closed', async () => {
    const dataDir = await keptDataDir();
    const first = await startClient({ dataDir });
    const { approved } = await linkAndApprove(first.client, sandbox);
    await first.close();
    const before = snapshot(dataDir);
    for (const bad of BAD_ANSWERS) {
      await sandbox.fault({ route: `/api/relay/vc/status/${approved.vcId}`, ...bad.fault });
      // A fresh process each time: the status cache lives in memory.
      const c = await startClient({ dataDir });
      const r = await call(c.client, 'key_info').then(() => call(c.client, 'vc_raw'));
      const { code } = await c.close();
      assert.equal(code, 0, bad.what);
      const opens = bad.what === 'dropped connection' || bad.what === 'HTTP 503';
      assert.equal(r.isError, !opens, `${bad.what}: ${r.text.slice(0, 200)}`);
      if (!opens) assert.match(r.json.error, /^cannot verify vc status: relay /, bad.what);
      assert.deepEqual(snapshot(dataDir), before, `${bad.what}: nothing on disk changed`);
    }
  });

  test('without a loadable HTTP library a gated tool fails closed, and nothing changes', async () => {
    const dataDir = await keptDataDir();
    const first = await startClient({ dataDir });
    await linkAndApprove(first.client, sandbox);
    await first.close();
    const before = snapshot(dataDir);
    // A broken libcurl found first on the library path: no request can leave
    // the process, which is not the relay being down.
    const libDir = await keptDataDir();
    writeFileSync(path.join(libDir, 'libcurl.so.4'), 'not a library');
    const c = await startClient({ dataDir, env: { LD_LIBRARY_PATH: libDir } });
    const r = await call(c.client, 'vc_raw');
    const { code } = await c.close();
    assert.equal(code, 0);
    assert.equal(r.isError, true, r.text);
    assert.match(r.json.error, /^cannot verify vc status: HTTP client unavailable: .*libcurl\.so\.4/);
    assert.doesNotMatch(c.stderr.text, /SECURITY/, 'no fail-open');
    assert.deepEqual(snapshot(dataDir), before, 'nothing on disk changed');
  });
});

describe('relay misbehaving during revocation', () => {
  test('status errors while the revocation poller waits: it keeps asking and ends revoked', async () => {
    const dataDir = await keptDataDir();
    const first = await client({ dataDir });
    const { approved } = await linkAndApprove(first.client, sandbox);
    const status = `/api/relay/vc/status/${approved.vcId}`;
    await ok(first.client, 'identity_revoke');
    await sandbox.fault({ route: status, status: 502, count: 2 });
    await sandbox.control('POST', '/_control/relay/revoke', { vcId: approved.vcId });
    await waitForState(first.client, 'revoked');
    assert.ok(first.stderr.text.includes('RevokeTask status check failed'), 'the failures were seen');
    assert.deepEqual(readdirSync(path.join(agentDir(dataDir), 'backup')).length, 1);
  });
});

describe('killed mid-way', () => {
  test('killed between backup and clean-up of a revocation: restart finds the agent linked and whole', async () => {
    const dataDir = await keptDataDir();
    const first = await startClient({ dataDir });
    await linkAndApprove(first.client, sandbox);
    const before = snapshot(dataDir);
    await first.kill();
    // What a kill right after the backup leaves: a complete backup beside the live files.
    const backup = path.join(agentDir(dataDir), 'backup', '1700000000');
    mkdirSync(path.join(backup, 'key-material'), { recursive: true });
    for (const f of Object.keys(before)) writeFileSync(path.join(backup, f), Buffer.from(before[f], 'base64'));

    const { client: c } = await client({ dataDir });
    const status = await ok(c, 'identity_status');
    assert.equal(status.status, 'linked');
    for (const [f, bytes] of Object.entries(before)) assert.equal(snapshot(dataDir)[f], bytes, `${f} unchanged`);
  });
});

describe('a damaged data directory', () => {
  test('the pending record replaced by a directory: identity_link fails cleanly and the agent stays unlinked', async () => {
    const { client: c, dataDir } = await client();
    await ok(c, 'identity_status'); // creates the agent directory
    mkdirSync(path.join(agentDir(dataDir), 'pending-request.json'));
    const r = await call(c, 'identity_link');
    assert.equal(r.isError, true);
    assert.match(r.json.error, /^save pending request: /);
    assert.equal((await ok(c, 'identity_status')).status, 'unlinked');
  });

  test('the credential file replaced by a directory: on restart the agent reads unlinked and keeps its key', async () => {
    const dataDir = await keptDataDir();
    const first = await startClient({ dataDir });
    await linkAndApprove(first.client, sandbox);
    await first.close();
    const vc = path.join(agentDir(dataDir), 'agent-vc.enc');
    rmSync(vc);
    mkdirSync(vc);
    const { client: c } = await client({ dataDir });
    assert.equal((await ok(c, 'identity_status')).status, 'unlinked');
    assert.ok(existsSync(path.join(agentDir(dataDir), 'key-material', 'agent.key')));
    const vp = await call(c, 'identity_vp', { aud: 'x' });
    assert.equal(vp.isError, true);
    assert.equal(vp.json.error, 'state conflict: current state is unlinked, tool not available');
  });

  test('a data directory that is a file: every tool answers a clear error', async () => {
    const dir = await makeTempDir('norvalith-e2e-faults-');
    cleanups.unshift(() => removeDirs(dir));
    const file = path.join(dir, 'not-a-dir');
    writeFileSync(file, 'x');
    const { client: c } = await client({ dataDir: file });
    const link = await call(c, 'identity_link');
    assert.equal(link.isError, true);
    assert.match(link.json.error, /save private key: /);
    assert.equal((await ok(c, 'identity_status')).status, 'unlinked');
    const sign = await call(c, 'crypto_sign', { data: 'x' });
    assert.equal(sign.isError, true);
  });
});
