// The link and revoke roads as a person walks them: the QR page the server writes,
// opened in headless Chromium, must show the key fingerprint and an image that scans to
// the QR URL; that URL opens the mini-program, whose own fingerprint of the scanned key
// must match the server's before the person approves or confirms there.
// Screenshots are kept under test-artifacts/browser/.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { REPO_ROOT, startClient, startSandbox } from './lib/harness.mjs';
import { ok, qrFields, waitForState } from './lib/lifecycle.mjs';

const ARTIFACTS = path.join(REPO_ROOT, 'test-artifacts', 'browser');

let sandbox;
let browser;
before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  sandbox = await startSandbox();
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox'] });
});
after(async () => {
  await browser?.close();
  await sandbox?.stop();
});

/**
 * Opens the server's QR page, checks the fingerprint it shows and that its image scans
 * to exactly `qr_url`; screenshots go to `<name>-page.png` and `<name>-qr.png`.
 */
async function checkQrPage(page, started, name) {
  await page.goto(pathToFileURL(started.qr_html_path).href);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-page.png`), fullPage: true });
  assert.equal((await page.locator('.fingerprint strong').textContent()).trim(), started.fingerprint);

  const qrShot = path.join(ARTIFACTS, `${name}-qr.png`);
  await page.locator('img.qr-img').screenshot({ path: qrShot });
  const scanned = execFileSync('zbarimg', ['--raw', '-q', qrShot], { encoding: 'utf8' }).replace(/\n$/, '');
  assert.equal(scanned, started.qr_url);
}

/** Opens `qr_url` in the mini-program and checks the fingerprint it works out itself. */
async function openMiniProgram(page, started, name) {
  const response = await page.goto(started.qr_url);
  assert.equal(response.status(), 200, await response.text());
  assert.equal((await page.locator('#fingerprint').textContent()).trim(), started.fingerprint);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-miniprogram.png`), fullPage: true });
}

/** Presses a mini-program button and waits for the page to report the relay's answer. */
async function press(page, buttonId, name) {
  await page.locator(`#${buttonId}`).click();
  await page.locator('#result').filter({ hasText: /\S/ }).waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}-done.png`), fullPage: true });
  assert.equal(await page.locator('#result').textContent(), 'done');
}

test('link and revoke through the QR pages and the mini-program in a browser', async () => {
  const { client, close } = await startClient();
  const page = await browser.newPage();
  try {
    const link = await ok(client, 'identity_link');
    assert.equal(link.status, 'pending');
    await checkQrPage(page, link, 'link');
    await openMiniProgram(page, link, 'link');
    assert.equal((await page.locator('#nonce').textContent()), qrFields(link.qr_url).nonce);

    // What the person types is what the issued credential carries.
    const typed = { agentName: '浏览器助手', agentDomain: 'https://browser.agent.example', linkedPerson: 'did:lxid:person-browser' };
    for (const [id, value] of Object.entries(typed)) await page.locator(`#${id}`).fill(value);
    await press(page, 'approve', 'link');
    const linked = await waitForState(client, 'linked');
    assert.equal(linked.agent_pubkey, link.agent_pubkey);
    assert.equal(linked.agent_name, typed.agentName);
    assert.equal(linked.agent_domain, typed.agentDomain);
    assert.equal(linked.linked_person, typed.linkedPerson);

    const revoke = await ok(client, 'identity_revoke');
    assert.equal(revoke.status, 'pending');
    assert.equal(revoke.fingerprint, link.fingerprint);
    await checkQrPage(page, revoke, 'revoke');
    await openMiniProgram(page, revoke, 'revoke');
    assert.equal(await page.locator('#vc_id').textContent(), linked.vc_id);
    assert.equal((await ok(client, 'identity_status')).status, 'linked', 'linked until the person confirms');

    await press(page, 'confirm', 'revoke');
    await waitForState(client, 'revoked');
  } finally {
    await page.close();
    await close();
  }
});
