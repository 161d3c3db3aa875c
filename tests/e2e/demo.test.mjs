// The README's demo keeps working: its whole walk runs and prints every step.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { REPO_ROOT } from './lib/harness.mjs';

test('scripts/demo.mjs walks one agent from unlinked to revoked', async () => {
  const { stdout } = await promisify(execFile)(process.execPath, [path.join(REPO_ROOT, 'scripts/demo.mjs')], {
    cwd: REPO_ROOT, timeout: 90_000,
  });
  const steps = [...stdout.matchAll(/^== \d+\. (\S+)/gm)].map((m) => m[1]);
  assert.deepEqual(steps, ['identity_status:', 'identity_link:', 'identity_status:', 'identity_vp', 'crypto_sign',
    'crypto_encrypt', 'the', 'identity_revoke:', 'identity_status:']);
  assert.match(stdout, /status +linked/);
  assert.match(stdout, /notification +mart_register_success: /);
  assert.match(stdout, /verified +true[\s\S]*verified +true/);
  assert.match(stdout, /decrypted +a secret for later/);
  assert.match(stdout, /search "演示" +1 found: 演示助手 \(agent_[0-9a-f]{32}\)/);
  assert.match(stdout, /status +revoked\n/);
  assert.ok(existsSync(path.join(REPO_ROOT, 'demo-output', 'link-qr.html')), 'the QR page stays for the person to open');
});
