// The demo's walk through the product with the official MCP client, printed as
// a transcript. Run through scripts/demo, which builds first.

import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { startSandbox } from '../tests/e2e/lib/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BIN = path.join(ROOT, 'build/dev/norvalith-mcp-server');
const OUT = path.join(ROOT, 'demo-output');
const INTERACTIVE = process.argv.includes('--interactive');
const AGENT = 'demo-agent';
const USER_PAUSE_MS = 2000;

let step = 0;
const heading = (text) => console.log(`\n== ${++step}. ${text}`);
const line = (label, value) => console.log(`   ${label.padEnd(20)} ${value}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  rmSync(OUT, { recursive: true, force: true });
  mkdirSync(OUT, { recursive: true });
  let sandbox;
  try {
    sandbox = await startSandbox();
  } catch (err) {
    throw new Error(`cannot start the sandbox on port 18080 (is something else using it?): ${err.message}`);
  }
  const transport = new StdioClientTransport({
    command: BIN,
    args: ['stdio', '--agent-id', AGENT, '--data-dir', path.join(OUT, 'data'), '--log-file', path.join(OUT, 'server.log')],
    stderr: 'ignore',
  });
  const client = new Client({ name: 'norvalith-demo', version: '1.0.0' });
  await client.connect(transport);
  const call = async (name, args = {}) => {
    const r = await client.callTool({ name, arguments: args });
    const json = JSON.parse(r.content[0].text);
    if (r.isError) throw new Error(`${name} failed: ${json.error}`);
    return json;
  };
  const waitFor = async (state, minutes) => {
    for (let i = 0; i < minutes * 300; i++) {
      const s = await call('identity_status');
      if (s.status === state) return s;
      await sleep(200);
    }
    throw new Error(`the agent did not become "${state}" within ${minutes} minutes`);
  };

  try {
    console.log(`norvalith-mcp-server demo: agent "${AGENT}", sandbox at ${sandbox.url}, output in ${OUT}`);

    heading('identity_status: where the agent starts');
    line('status', (await call('identity_status')).status);

    heading('identity_link: a key pair, a bind at the relay, a QR code for the user');
    const link = await call('identity_link');
    const kept = path.join(OUT, 'link-qr.html');
    copyFileSync(link.qr_html_path, kept);
    line('fingerprint', link.fingerprint);
    line('QR page', `${link.qr_html_path} (a copy stays at ${kept})`);
    line('mini-program URL', link.qr_url);
    line('expires in', `${link.expires_in} s`);
    if (INTERACTIVE) {
      console.log('\n   Open the mini-program URL above in your browser, check that it shows the same');
      console.log('   fingerprint, fill in the form and press Approve. Waiting up to 10 minutes...');
    } else {
      console.log(`   (the user scans the code and approves in the mini-program; the sandbox does it in ${USER_PAUSE_MS / 1000} s)`);
      await sleep(USER_PAUSE_MS);
      const nonce = JSON.parse(new URL(link.qr_url).searchParams.get('fields')).nonce;
      await sandbox.control('POST', '/_control/relay/approve', {
        nonce, agentName: '演示助手', agentDomain: 'https://demo.agent.example', linkedPerson: 'did:lxid:demo-person',
      });
    }

    heading('identity_status: linked, with the one-shot notification of the link');
    let status = await waitFor('linked', INTERACTIVE ? 10 : 1);
    for (let i = 0; i < 50 && !status.notifications; i++) {
      await sleep(200);
      status = { ...status, ...(await call('identity_status')) };
    }
    for (const key of ['status', 'agent_name', 'agent_domain', 'linked_person', 'vc_id', 'issuer_name', 'vc_expiry']) {
      line(key, status[key]);
    }
    for (const n of status.notifications ?? []) line('notification', `${n.type || '(none)'}: ${n.message}`);

    heading('identity_vp and identity_verify_vp: prove the identity to another agent, and check it');
    const vp = await call('identity_vp', { aud: 'did:example:partner-agent' });
    line('presentation', `${vp.vp_sd_jwt.slice(0, 60)}... (${vp.vp_sd_jwt.length} chars)`);
    line('expires at', vp.expires_at);
    const verified = await call('identity_verify_vp', { vp_sd_jwt: vp.vp_sd_jwt, holder_public_key: link.agent_pubkey });
    line('verified', `${verified.verified}${verified.reason ? ` (${verified.reason})` : ''}`);

    heading('crypto_sign and crypto_verify');
    const message = '明天 9:00 交付第一批数据';
    const signature = await call('crypto_sign', { data: message });
    line('signature', `${signature.signature_value.slice(0, 48)}...`);
    line('verified', (await call('crypto_verify', { signature_object: signature, original_data: message })).verified);

    heading('crypto_encrypt and crypto_decrypt (to itself)');
    const envelope = await call('crypto_encrypt', { data: 'a secret for later' });
    const text = JSON.stringify(envelope);
    line('envelope', `${text.slice(0, 60)}... (${text.length} chars)`);
    const opened = await call('crypto_decrypt', { encrypted_envelope: text });
    line('decrypted', opened.data);

    heading('the marketplace: the automatic listing, and a search');
    const codes = await call('agents_list');
    line('listed codes', JSON.stringify(codes.product_codes ?? codes));
    const found = await call('product_search', { keyword: '演示' });
    const items = found.list ?? [];
    line('search "演示"', `${items.length} found: ${items.map((p) => `${p.name} (${p.productCode})`).join(', ')}`);

    heading('identity_revoke: a revocation QR code, confirmed by the user');
    const revoke = await call('identity_revoke');
    copyFileSync(revoke.qr_html_path, path.join(OUT, 'revoke-qr.html'));
    line('revoke page', revoke.qr_url);
    if (INTERACTIVE) {
      console.log('\n   Open the revoke page above in your browser and press Confirm. Waiting up to 10 minutes...');
    } else {
      console.log(`   (the user confirms in the mini-program; the sandbox does it in ${USER_PAUSE_MS / 1000} s)`);
      await sleep(USER_PAUSE_MS);
      await sandbox.control('POST', '/_control/relay/revoke', { vcId: revoke.vc_id });
    }

    heading('identity_status: revoked, local data backed up and removed');
    line('status', (await waitFor('revoked', INTERACTIVE ? 10 : 1)).status);
    console.log(`\nDone. The QR pages stay in ${OUT} for you to open; the server log is ${path.join(OUT, 'server.log')}.`);
  } finally {
    await client.close().catch(() => {});
    await sandbox.stop();
  }
}

main().catch((err) => {
  console.error(`\ndemo failed: ${err.message}`);
  process.exit(1);
});
