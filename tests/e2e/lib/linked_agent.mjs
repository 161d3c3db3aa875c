// A server whose agent is linked through the real road (identity_link, the
// sandbox's approval, the background claim), plus call helpers for results
// that are errors or not JSON at all.

import assert from 'node:assert/strict';

import { resultText, startClient } from './harness.mjs';
import { DEFAULT_APPROVAL, linkAndApprove } from './lifecycle.mjs';

export { DEFAULT_APPROVAL, ok } from './lifecycle.mjs';

/** Calls a tool; returns {json, text, isError}, json undefined when the text is not JSON. */
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  const text = resultText(result);
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { json, text, isError: result.isError === true };
}

/** Calls a tool that must fail; returns its error message. */
export async function fails(client, name, args = {}) {
  const r = await call(client, name, args);
  assert.equal(r.isError, true, `${name} unexpectedly succeeded: ${r.text}`);
  return r.json?.error ?? r.text;
}

/**
 * Starts a server logging at debug level and links its agent at the sandbox. Returns
 * the startClient handle plus {pubkey, vc, vcId} of the link.
 */
export async function startLinkedClient(sandbox, { agentId }) {
  const handle = await startClient({ agentId, args: ['--log-level', 'debug'] });
  try {
    const { link, approved } = await linkAndApprove(handle.client, sandbox);
    return { ...handle, pubkey: link.agent_pubkey, vc: approved.vc, vcId: approved.vcId };
  } catch (err) {
    err.message += `\nserver stderr:\n${handle.stderr.text}`;
    await handle.close().catch(() => {});
    throw err;
  }
}
