// The benchmark scripts, run as short as they go, so they cannot rot unseen:
// each must finish and print every row of its tables. No figure is judged.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { BIN, REPO_ROOT } from './lib/harness.mjs';

const run = promisify(execFile);
const script = (name) => path.join(REPO_ROOT, 'bench', name);
const benchBin = path.join(path.dirname(BIN), 'bench');

async function bench(name, args) {
  const { stdout } = await run(process.execPath, [script(name), ...args], {
    env: { ...process.env, NORVALITH_BIN: BIN }, maxBuffer: 16 << 20, timeout: 240_000,
  });
  return stdout;
}

describe('benchmark scripts', { skip: !existsSync(benchBin) && 'no bench/ beside the binary' }, () => {
  test('crypto: every operation compared with raw OpenSSL', async () => {
    const out = await bench('crypto.mjs', ['--runs', '1']);
    for (const op of ['sign', 'verify', 'encrypt', 'decrypt']) {
      for (const size of [32, 1024]) assert.match(out, new RegExp(`^\\| ${op}/${size} \\|`, 'm'), out);
    }
    assert.match(out, /^\| seal\/4096 \|/m, out);
  });

  test('stdio: start-up from both spawners and idle memory', async () => {
    const out = await bench('stdio.mjs', ['--runs', '2', '--idle-ms', '50']);
    assert.match(out, /^\| spawn to initialize answer, median of 2 \(ms\) \| [\d.]+ \|$/m, out);
    assert.match(out, /^\| from the C\+\+ spawner: spawn to initialize answer, median of 2 \(ms\) \| [\d.]+ \|$/m, out);
    assert.match(out, /^\| idle VmRSS .*\(21 tools\).* \| [\d.]+ \|$/m, out);
  });

  test('http: both servers answer every request of every phase', async () => {
    const out = await bench('http.mjs', ['--seconds', '0.3', '--warmup', '0', '--connections', '1']);
    for (const tool of ['crypto_sign', 'identity_status']) {
      for (const server of ['ours', 'reference']) {
        assert.match(out, new RegExp(`^\\| ${tool} \\| 1 \\| ${server} \\| \\d+ \\|.* \\| 0 \\| 1 \\|`, 'm'), out);
      }
      assert.match(out, new RegExp(`^\\| ${tool} \\| 1 \\| [\\d.]+× \\| [\\d.]+× \\|$`, 'm'), out);
    }
  });
});
