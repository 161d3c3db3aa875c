// Command-line handling of the real binary: sub-command choice, flags, exit codes.

import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { LOG_LINE, makeTempDir, removeDirs, runCli } from './lib/harness.mjs';

const MISSING_AGENT = '--agent-id is required for stdio mode';
const AGENT_HELP = 'agent identity name (required)';

// stderr: fragments that must appear; usage: the flag summary must be printed too.
// dataDir: whether the default data directory under HOME must exist afterwards.
const cases = [
  { name: 'no arguments', args: [], code: 2, stderr: [MISSING_AGENT] },
  { name: 'unknown flag in stdio mode', args: ['--port', '9000'], code: 2,
    stderr: ['flag provided but not defined: -port'], usage: true },
  { name: 'bad log level', args: ['stdio', '--log-level=verbose', '--agent-id=a'], code: 2,
    stderr: ['invalid log level "verbose" (want: debug|info|warn|error)'] },
  // The level is checked before the agent ID, so it wins when both are wrong.
  { name: 'bad log level without agent ID', args: ['--log-level=verbose'], code: 2,
    stderr: ['invalid log level "verbose"'], notStderr: [MISSING_AGENT] },
  { name: '-h', args: ['-h'], code: 0, stderr: ['-agent-id', AGENT_HELP] },
  { name: '--help', args: ['--help'], code: 0, stderr: ['-agent-id', AGENT_HELP, ' http [flags] ', ' version '] },
  { name: 'http --help lists its flags with defaults', args: ['http', '--help'], code: 0,
    stderr: ['-port int', '(default 8080)', '-host string', '(default "127.0.0.1")', '-auth-token-file string',
      '-log-level string', '(default "info")', '-data-dir string'] },
  { name: 'version --help', args: ['version', '--help'], code: 0, stderr: ['no flags'] },
  { name: 'flag without its value', args: ['stdio', '--agent-id'], code: 2, stderr: ['-agent-id'], usage: true },
  { name: 'first argument neither flag nor sub-command', args: ['foo', '--agent-id', 'a'], code: 2,
    stderr: [MISSING_AGENT] },
  { name: 'log level in capitals with blanks', args: ['--log-level', ' WARN ', '--agent-id', 'a'], code: 0,
    dataDir: true, warnLevel: true },
];

describe('command line', () => {
  for (const c of cases) {
    test(c.name, async () => {
      const home = await makeTempDir('norvalith-e2e-home-');
      try {
        const r = await runCli(c.args, { home });
        const detail = `stdout:\n${r.stdout}\nstderr:\n${r.stderr}`;
        assert.equal(r.code, c.code, detail);
        // stdout belongs to the protocol; nothing else may use it.
        assert.equal(r.stdout, '', detail);
        for (const fragment of c.stderr ?? []) assert.ok(r.stderr.includes(fragment), `missing "${fragment}"\n${detail}`);
        for (const fragment of c.notStderr ?? []) assert.ok(!r.stderr.includes(fragment), `unexpected "${fragment}"\n${detail}`);
        if (c.usage) assert.ok(r.stderr.includes(AGENT_HELP), `usage summary missing\n${detail}`);
        if (c.warnLevel) {
          // Parsed as warn, not as the info default: no info line may appear.
          const lines = r.stderr.split('\n').filter((l) => l !== '');
          for (const line of lines) assert.match(line, LOG_LINE);
          assert.ok(!r.stderr.includes('[INFO]'), detail);
        }
        const defaultDir = path.join(home, '.norvalith');
        if (c.dataDir) {
          assert.ok(existsSync(defaultDir), 'default data directory not created');
          assert.equal(statSync(defaultDir).mode & 0o777, 0o700);
        } else {
          // Nothing is built before the command line is accepted.
          assert.ok(!existsSync(defaultDir), 'data directory created by a rejected command line');
        }
      } finally {
        await removeDirs(home);
      }
    });
  }

  test('version prints four lines and touches no data directory', async () => {
    const home = await makeTempDir('norvalith-e2e-home-');
    try {
      const r = await runCli(['version'], { home });
      assert.equal(r.code, 0, r.stderr);
      assert.equal(r.stderr, '');
      assert.ok(r.stdout.endsWith('\n'));
      const lines = r.stdout.slice(0, -1).split('\n');
      assert.equal(lines.length, 4, r.stdout);
      assert.equal(lines[0], 'norvalith-mcp-server v1.2.8');
      assert.match(lines[1], /^ {2}\S+\t\S.*$/);
      assert.doesNotMatch(lines[1], /^ {2}(os|arch)\t/);
      assert.equal(lines[2], '  os\tlinux');
      assert.equal(lines[3], '  arch\tamd64');
      assert.ok(!existsSync(path.join(home, '.norvalith')));
    } finally {
      await removeDirs(home);
    }
  });
});
