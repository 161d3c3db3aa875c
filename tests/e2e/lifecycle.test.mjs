// The link road end to end through the official MCP client: link and approve,
// refusals and expiry, restarts in every pending situation, revocation by the
// user and as discovered by the relay, and the fail-open/fail-closed gate.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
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
  cleanups.push(() => c.close());
  return c;
}

/** A data directory that survives server restarts within one test. */
async function keptDataDir() {
  const dir = await makeTempDir('norvalith-e2e-kept-');
  cleanups.unshift(() => removeDirs(dir));
  return dir;
}

const files = (dataDir) => {
  const dir = agentDir(dataDir);
  return {
    key: existsSync(path.join(dir, 'key-material', 'agent.key')),
    vc: existsSync(path.join(dir, 'agent-vc.enc')),
    pending: existsSync(path.join(dir, 'pending-request.json')),
  };
};

const approve = (nonce, extra = {}) =>
  sandbox.control('POST', '/_control/relay/approve', { nonce, ...DEFAULT_APPROVAL, ...extra });

const bindSeconds = (seconds) => sandbox.control('POST', '/_control/relay/bind-expiry', { seconds });

const statusRoute = (vcId) => `/api/relay/vc/status/${vcId}`;

describe('link', () => {
  test('link, approve: QR forms agree, the page shows the fingerprint, status linked with one-shot notification', async () => {
    const { client: c, dataDir } = await client();
    const link = await ok(c, 'identity_link');
    assert.equal(link.status, 'pending');
    assert.match(link.agent_pubkey, /^04[0-9a-f]{128}$/);
    assert.match(link.fingerprint, /^[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}$/);
    assert.equal(Buffer.from(link.qr_url_base64, 'base64').toString('utf8'), link.qr_url);
    assert.ok(!link.qr_url.includes('+') && !link.qr_url.includes('%20'), link.qr_url);
    assert.deepEqual(Object.keys(qrFields(link.qr_url)), ['agent_pubkey', 'nonce']);
    assert.equal(qrFields(link.qr_url).agent_pubkey, link.agent_pubkey);
    assert.ok(link.expires_in > 500 && link.expires_in <= 600, `expires_in ${link.expires_in}`);

    // The page is self-contained: its image is a data URL that decodes to exactly qr_url.
    const html = readFileSync(link.qr_html_path, 'utf8');
    assert.ok(html.includes(link.fingerprint));
    const png = html.match(/src="data:image\/png;base64,([A-Za-z0-9+/=]+)"/)[1];
    const pngPath = path.join(dataDir, 'qr.png');
    writeFileSync(pngPath, Buffer.from(png, 'base64'));
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', pngPath], { encoding: 'utf8' }).replace(/\n$/, ''), link.qr_url);

    const pending = await ok(c, 'identity_status');
    assert.equal(pending.status, 'pending');
    assert.equal(pending.fingerprint, link.fingerprint);
    assert.ok(pending.expires_in > 0);

    const approved = await approve(qrFields(link.qr_url).nonce);
    const linked = await waitForNotifications(c);
    assert.equal(linked.status, 'linked');
    assert.equal(linked.agent_pubkey, link.agent_pubkey);
    assert.equal(linked.agent_name, DEFAULT_APPROVAL.agentName);
    assert.equal(linked.agent_domain, DEFAULT_APPROVAL.agentDomain);
    assert.equal(linked.linked_person, DEFAULT_APPROVAL.linkedPerson);
    assert.equal(linked.vc_id, approved.vcId);
    assert.equal(linked.issuer_name, '澜序数字凭证公共服务平台');
    assert.ok(linked.issuer && linked.vc_expiry);
    assert.equal(linked.notifications.length, 1);
    assert.equal(linked.notifications[0].type, 'mart_register_success');
    assert.equal(linked.notifications[0].message, `实名关联已完成，智能体「${DEFAULT_APPROVAL.agentName}」已完成注册。`);
    assert.equal((await ok(c, 'identity_status')).notifications, undefined, 'notifications are handed out once');

    assert.deepEqual(files(dataDir), { key: true, vc: true, pending: false });
    assert.equal(existsSync(link.qr_html_path), false, 'the link page goes once the link completes');

    const again = await call(c, 'identity_link');
    assert.equal(again.isError, true);
    assert.equal(again.json.error, 'state conflict: current state is linked, tool not available');
  });

  test('notifications: marketplace failure and a credential without an agent name', async () => {
    const cases = [
      { what: 'marketplace down', fault: { route: '/api/v1/openapi/agents/register', status: 500 },
        approval: {}, type: 'mart_register_fail', message: '实名关联已完成，但注册未完成，请稍后重试。' },
      { what: 'no agent name', approval: { agentName: '' }, type: '', message: '实名关联已完成' },
    ];
    for (const t of cases) {
      const { client: c } = await client();
      if (t.fault) await sandbox.fault(t.fault);
      const { status } = await linkAndApprove(c, sandbox, t.approval);
      assert.equal(status.notifications?.length, 1, `${t.what}: ${JSON.stringify(status)}`);
      assert.equal(status.notifications[0].type, t.type, t.what);
      assert.equal(status.notifications[0].message, t.message, t.what);
      assert.match(status.notifications[0].id, /^[0-9a-f-]{36}$/);
      assert.ok(status.notifications[0].created_at > 1.7e9);
    }
  });

  test('a rejected credential ends the link; the key stays and is reused with a new nonce', async () => {
    const { client: c, dataDir } = await client();
    const first = await ok(c, 'identity_link');
    await approve(qrFields(first.qr_url).nonce, { tamper: 'wrong-signer' });
    await waitForState(c, 'unlinked');
    assert.deepEqual(files(dataDir), { key: true, vc: false, pending: false });

    const second = await ok(c, 'identity_link');
    assert.equal(second.agent_pubkey, first.agent_pubkey);
    assert.notEqual(qrFields(second.qr_url).nonce, qrFields(first.qr_url).nonce);
  });

  test('rejected in the mini-program: the bind runs out and the agent is unlinked with its key kept', async () => {
    await bindSeconds(2);
    const { client: c, dataDir, stderr } = await client();
    const link = await ok(c, 'identity_link');
    await sandbox.control('POST', '/_control/relay/reject', { nonce: qrFields(link.qr_url).nonce });
    await waitForState(c, 'unlinked');
    assert.deepEqual(files(dataDir), { key: true, vc: false, pending: false });
    // The relay's refusal reads as "not ready", so the link ends at the bind's expiry.
    await stderr.waitForLine(/\[WARN\] PendingTask timeout: agent=e2e-agent$/);
  });

  test('forced re-link from pending and from linked makes a new key and backs up the old one', async () => {
    const { client: c, dataDir } = await client();
    const first = await ok(c, 'identity_link');
    const forced = await ok(c, 'identity_link', { force: true });
    assert.notEqual(forced.agent_pubkey, first.agent_pubkey);
    assert.notEqual(qrFields(forced.qr_url).nonce, qrFields(first.qr_url).nonce);
    // The old bind is no longer claimed for: approving it does not link the agent.
    await approve(qrFields(first.qr_url).nonce);
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await ok(c, 'identity_status')).status, 'pending');

    await approve(qrFields(forced.qr_url).nonce);
    await waitForState(c, 'linked');
    const relinked = await ok(c, 'identity_link', { force: true });
    assert.notEqual(relinked.agent_pubkey, forced.agent_pubkey);
    assert.deepEqual(files(dataDir), { key: true, vc: false, pending: true });
    const backups = readdirSync(path.join(agentDir(dataDir), 'key-material')).filter((f) => f.endsWith('.bak'));
    assert.equal(backups.length, 2, `backups: ${backups}`);
    assert.ok(backups.some((b) => b.includes(forced.fingerprint)), `backups: ${backups}`);
  });
});

describe('bind expiry', () => {
  test('no credential at the final claim: unlinked, pending request gone, key kept', async () => {
    await bindSeconds(-5);
    const { client: c, dataDir } = await client();
    const link = await ok(c, 'identity_link');
    assert.equal(link.expires_in, 0);
    await waitForState(c, 'unlinked');
    assert.deepEqual(files(dataDir), { key: true, vc: false, pending: false });
  });

  test('a credential that only the final claim finds is still accepted', async () => {
    await bindSeconds(-5);
    // The one poll before the first expiry tick fails, so only the final claim can succeed.
    await sandbox.fault({ route: '/api/relay/claim', status: 503, count: 1 });
    const { client: c, stderr } = await client();
    const link = await ok(c, 'identity_link');
    await approve(qrFields(link.qr_url).nonce);
    await waitForState(c, 'linked');
    await stderr.waitForLine(/PendingTask final claim: rescued VC at timeout: agent=e2e-agent/);
  });
});

describe('restart', () => {
  test('killed while pending, bind still valid: polling resumes and completes the link', async () => {
    const dataDir = await keptDataDir();
    const first = await startClient({ dataDir });
    const link = await ok(first.client, 'identity_link');
    await first.kill();
    await approve(qrFields(link.qr_url).nonce);

    const { client: c, stderr } = await client({ dataDir });
    assert.equal((await ok(c, 'identity_status')).status, 'pending');
    const linked = await waitForState(c, 'linked');
    assert.equal(linked.agent_pubkey, link.agent_pubkey);
    await stderr.waitForLine(/agent state recovery: agent=e2e-agent state=pending/);
  });

  for (const ready of [true, false]) {
    test(`killed while pending, bind expired, credential ${ready ? 'ready' : 'not ready'}: the first call reconciles`, async () => {
      await bindSeconds(1);
      const dataDir = await keptDataDir();
      const first = await startClient({ dataDir });
      const link = await ok(first.client, 'identity_link');
      await first.kill(); // before its first claim, and nothing is approved yet anyway
      if (ready) await approve(qrFields(link.qr_url).nonce);
      await new Promise((r) => setTimeout(r, 2100)); // past the bind's expiry

      const { client: c, stderr } = await client({ dataDir });
      const status = await ok(c, 'identity_status');
      await stderr.waitForLine(/agent recovery: pending\(expired\), reconciling: agent=e2e-agent/);
      if (ready) {
        assert.equal(status.status, 'linked', JSON.stringify(status));
        assert.equal(status.notifications?.[0]?.type, 'mart_register_success');
        assert.deepEqual(files(dataDir), { key: true, vc: true, pending: false });
      } else {
        assert.equal(status.status, 'unlinked', JSON.stringify(status));
        assert.deepEqual(files(dataDir), { key: true, vc: false, pending: false });
      }
    });
  }
});

/** A data directory holding a linked agent, its server already stopped. */
async function linkedDataDir() {
  const dataDir = await keptDataDir();
  const first = await startClient({ dataDir });
  try {
    const { link, approved } = await linkAndApprove(first.client, sandbox);
    return { dataDir, link, vcId: approved.vcId };
  } finally {
    await first.close();
  }
}

/** Asserts the agent's live files are gone and one backup holds their copies. */
function assertBackedUpAndCleaned(dataDir) {
  assert.deepEqual(files(dataDir), { key: false, vc: false, pending: false });
  const dir = agentDir(dataDir);
  const backups = readdirSync(path.join(dir, 'backup'));
  assert.equal(backups.length, 1, `backups: ${backups}`);
  assert.match(backups[0], /^\d{10}$/);
  const saved = path.join(dir, 'backup', backups[0]);
  assert.ok(existsSync(path.join(saved, 'key-material', 'agent.key')));
  assert.ok(existsSync(path.join(saved, 'agent-vc.enc')));
  assert.equal(existsSync(path.join(dir, 'qr', 'revoke.html')), false);
  assert.equal(existsSync(path.join(dir, 'qr', 'link.html')), false);
}

describe('revoke', () => {
  test('identity_revoke, confirmed in the mini-program: revoked, files backed up and removed', async () => {
    const { dataDir, link, vcId } = await linkedDataDir();
    const { client: c } = await client({ dataDir });
    const revoke = await ok(c, 'identity_revoke');
    assert.deepEqual(Object.keys(revoke), [
      'agent_pubkey', 'expires_in', 'fingerprint', 'fingerprint_display_instruction', 'qr_html_path', 'qr_url',
      'qr_url_base64', 'status', 'vc_id',
    ]);
    assert.equal(revoke.status, 'pending');
    assert.equal(revoke.expires_in, 300);
    assert.equal(revoke.vc_id, vcId);
    assert.equal(revoke.agent_pubkey, link.agent_pubkey);
    assert.equal(revoke.fingerprint, link.fingerprint);
    assert.deepEqual(qrFields(revoke.qr_url), { agent_pubkey: link.agent_pubkey, vc_id: vcId });
    assert.ok(revoke.qr_url.startsWith(`${sandbox.url}/pages/revoke/agentvc?fields=`));
    assert.equal(Buffer.from(revoke.qr_url_base64, 'base64').toString('utf8'), revoke.qr_url);
    assert.ok(readFileSync(revoke.qr_html_path, 'utf8').includes(link.fingerprint));

    assert.equal((await ok(c, 'identity_status')).status, 'linked', 'the agent stays linked until confirmed');
    await sandbox.control('POST', '/_control/relay/revoke', { vcId });
    await waitForState(c, 'revoked');
    assertBackedUpAndCleaned(dataDir);

    const relink = await ok(c, 'identity_link');
    assert.notEqual(relink.agent_pubkey, link.agent_pubkey, 'a revoked agent links again with a new key');
  });

  for (const via of ['identity_status', 'identity_revoke']) {
    test(`revocation found by ${via} is handled the same way`, async () => {
      const { dataDir, vcId } = await linkedDataDir();
      await sandbox.control('POST', '/_control/relay/revoke', { vcId });
      const { client: c } = await client({ dataDir });
      const r = await call(c, via);
      if (via === 'identity_status') {
        assert.equal(r.isError, false);
        assert.equal(r.json.status, 'revoked');
        assert.equal(r.json.vc_id, vcId, 'the answer keeps the credential details');
      } else {
        assert.equal(r.isError, true);
        assert.equal(r.json.error, 'vc has been revoked, local data cleaned. Re-link with identity_link');
        assert.equal((await ok(c, 'identity_status')).status, 'revoked');
      }
      assertBackedUpAndCleaned(dataDir);
    });
  }

  test('identity_revoke needs a linked agent and starts nothing otherwise', async () => {
    const { client: c } = await client();
    const r = await call(c, 'identity_revoke');
    assert.equal(r.isError, true);
    assert.equal(r.json.error, 'state conflict: current state is unlinked, tool not available');
  });
});

describe('gate', () => {
  test('relay unreachable: three attempts, then the gated tool proceeds and SECURITY is logged', async () => {
    const { dataDir, vcId } = await linkedDataDir();
    await sandbox.fault({ route: statusRoute(vcId), drop: true });
    const { client: c, stderr } = await client({ dataDir });
    const before = (await sandbox.requests(statusRoute(vcId))).length;
    const revoke = await ok(c, 'identity_revoke');
    assert.equal(revoke.vc_id, vcId);
    assert.equal((await sandbox.requests(statusRoute(vcId))).length - before, 3);
    await stderr.waitForLine(/\[ERROR\] SECURITY: requireLinked fail-open on network error: agent=e2e-agent tool=identity_revoke err=vc status check failed after 3 attempts: /);
  });

  const closed = [
    { what: 'HTTP 404', fault: { status: 404, body: 'no such route' } },
    { what: 'a business error', fault: { status: 200, body: '{"code":40001,"message":"invalid request","data":null}' } },
  ];
  for (const t of closed) {
    test(`relay answers ${t.what}: no retry, the gated tool fails closed`, async () => {
      const { dataDir, vcId } = await linkedDataDir();
      await sandbox.fault({ route: statusRoute(vcId), ...t.fault });
      const { client: c } = await client({ dataDir });
      const before = (await sandbox.requests(statusRoute(vcId))).length;
      const r = await call(c, 'identity_revoke');
      assert.equal(r.isError, true);
      assert.match(r.json.error, /^cannot verify vc status: /);
      assert.equal((await sandbox.requests(statusRoute(vcId))).length - before, 1);
      assert.deepEqual(files(dataDir), { key: true, vc: true, pending: false }, 'nothing is removed');
    });
  }
});
