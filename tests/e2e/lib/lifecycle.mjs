// Driving an agent through the link road in end-to-end tests: call a tool and
// read its JSON, link and approve in the sandbox, wait for a state.

import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';

import { pollUntil, resultText } from './harness.mjs';

/** The one agent directory below a data directory. */
export function agentDir(dataDir) {
  const agents = readdirSync(path.join(dataDir, 'agents'));
  assert.equal(agents.length, 1, `agents: ${agents}`);
  return path.join(dataDir, 'agents', agents[0]);
}

/** Calls a tool; returns {json, isError, text}. */
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = resultText(result);
  return { json: JSON.parse(text), isError: result.isError === true, text };
}

/** Calls a tool that must succeed and returns its JSON. */
export async function ok(client, name, args = {}) {
  const r = await call(client, name, args);
  assert.equal(r.isError, false, `${name} failed: ${r.text}`);
  return r.json;
}

/** Polls identity_status until its status is `state`; returns that status JSON. */
export function waitForState(client, state, { timeoutMs = 20_000 } = {}) {
  let last;
  return pollUntil(async () => {
    last = await ok(client, 'identity_status');
    return last.status === state ? last : null;
  }, `identity_status "${state}"`, { intervalMs: 200, timeoutMs }).catch((err) => {
    err.message += ` (last: ${JSON.stringify(last)})`;
    throw err;
  });
}

/**
 * Polls identity_status until it hands out notifications; the link completes (and
 * reads "linked") a moment before the marketplace registration queues its notice.
 */
export function waitForNotifications(client, { timeoutMs = 20_000 } = {}) {
  let last;
  return pollUntil(async () => {
    last = await ok(client, 'identity_status');
    return last.notifications?.length ? last : null;
  }, 'identity_status with notifications', { intervalMs: 200, timeoutMs }).catch((err) => {
    err.message += ` (last: ${JSON.stringify(last)})`;
    throw err;
  });
}

/** The fields JSON inside a QR URL. */
export function qrFields(qrUrl) {
  return JSON.parse(new URL(qrUrl).searchParams.get('fields'));
}

export const DEFAULT_APPROVAL = {
  agentName: '天气助手', agentDomain: 'https://weather.agent.example', linkedPerson: 'did:lxid:person-e2e',
};

/**
 * identity_link, approval of its bind in the sandbox, and the wait for "linked" with the
 * link's notification. Returns {link, approved, status}; `approval` overrides the
 * credential's contents.
 */
export async function linkAndApprove(client, sandbox, approval = {}) {
  const link = await ok(client, 'identity_link');
  const { nonce } = qrFields(link.qr_url);
  const approved = await sandbox.control('POST', '/_control/relay/approve', { nonce, ...DEFAULT_APPROVAL, ...approval });
  const status = await waitForNotifications(client);
  assert.equal(status.status, 'linked', JSON.stringify(status));
  return { link, approved, status };
}
