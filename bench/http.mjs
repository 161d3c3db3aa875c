#!/usr/bin/env node
// Whole-server HTTP figures: tools/call throughput and latency percentiles of
// crypto_sign and identity_status for a linked agent, on our http mode and on
// the TypeScript-SDK reference server, alternating phase by phase so both see
// the same machine load.
//
// Usage: node bench/http.mjs [--seconds N] [--warmup N] [--connections 1,16,64] [--json FILE]
// Needs the sandbox port free (it starts its own sandbox there) and a built binary.

import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

import smCrypto from 'sm-crypto';

import {
  BIN, REPO_ROOT, TextCollector, freePort, makeTempDir, pollUntil, removeDirs, startSandbox,
} from '../tests/e2e/lib/harness.mjs';
import { DEFAULT_APPROVAL, qrFields } from '../tests/e2e/lib/lifecycle.mjs';
import { answerProblem, runLoad } from './load.mjs';

const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '3' },
    warmup: { type: 'string', default: '1' },
    connections: { type: 'string', default: '1,16,64' },
    json: { type: 'string' },
  },
});
const DURATION_MS = Number(values.seconds) * 1000;
const WARMUP_MS = Number(values.warmup) * 1000;
const CONNECTIONS = values.connections.split(',').map(Number);
const AGENT = 'bench';
const SIGN_DATA = 'benchmark payload: the same bytes for both servers';

const cleanups = [];
async function cleanup() {
  while (cleanups.length) await cleanups.pop()().catch(() => {});
}

async function main() {
  // startSandbox waits while a test run holds the sandbox port.
  const sandbox = await startSandbox();
  cleanups.push(() => sandbox.stop());

  const home = await makeTempDir('norvalith-bench-home-');
  const dataDir = await makeTempDir('norvalith-bench-data-');
  cleanups.push(() => removeDirs(home, dataDir));
  const logDir = path.join(REPO_ROOT, 'build', 'bench');
  mkdirSync(logDir, { recursive: true });
  const ourPort = await freePort();
  const ours = await spawnServer('our http server', BIN, ['http', '--port', String(ourPort), '--data-dir', dataDir], {
    env: { ...process.env, HOME: home }, ready: /\[INFO\] listening on /, logFile: path.join(logDir, 'http-server.log'),
  });
  const ourURL = `http://127.0.0.1:${ourPort}/mcp`;
  const agentHeader = { 'x-agent-id': AGENT };

  // Link the agent through the sandbox so identity_status does its linked work
  // (credential read and the cached relay status check).
  const link = await call(ourURL, 'identity_link', {}, agentHeader);
  await sandbox.control('POST', '/_control/relay/approve', { nonce: qrFields(link.qr_url).nonce, ...DEFAULT_APPROVAL });
  await pollUntil(async () => (await call(ourURL, 'identity_status', {}, agentHeader)).status === 'linked',
    'the bench agent to be linked', { intervalMs: 200, timeoutMs: 20_000 });

  const ref = await spawnServer('reference server', process.execPath, [path.join(REPO_ROOT, 'bench/reference-server.mjs')], {
    env: process.env, ready: /^reference listening on /, readyStream: 'stdout', logFile: path.join(logDir, 'reference-server.log'),
  });
  const refURL = ref.line.slice('reference listening on '.length);

  checkSignature('ours', await call(ourURL, 'crypto_sign', { data: SIGN_DATA }, agentHeader));
  checkSignature('reference', await call(refURL, 'crypto_sign', { data: SIGN_DATA }));

  const targets = [
    { name: 'ours', url: ourURL, headers: agentHeader, pid: ours.child.pid },
    { name: 'reference', url: refURL, headers: {}, pid: ref.child.pid },
  ];
  const rows = [];
  for (const tool of ['crypto_sign', 'identity_status']) {
    const args = tool === 'crypto_sign' ? { data: SIGN_DATA } : {};
    for (const connections of CONNECTIONS) {
      for (const t of targets) {
        const r = await runLoad({ url: t.url, tool, args, headers: t.headers, connections, warmupMs: WARMUP_MS, durationMs: DURATION_MS });
        const row = { server: t.name, tool, ...r, ...rssKiB(t.pid) };
        rows.push(row);
        console.error(`${tool.padEnd(16)} c=${String(connections).padStart(2)} ${t.name.padEnd(9)} `
          + `${r.rps.toFixed(0).padStart(6)} req/s  p50 ${r.p50.toFixed(2)} ms  p90 ${r.p90.toFixed(2)} ms  `
          + `p99 ${r.p99.toFixed(2)} ms  connects ${r.opened}  errors ${r.errors}${r.firstProblem ? ` (${r.firstProblem})` : ''}`);
      }
    }
  }

  const fmt = (n, d = 2) => (Number.isFinite(n) ? n.toFixed(d) : '-');
  const out = [];
  out.push('| tool | conns | server | req/s | p50 ms | p90 ms | p99 ms | errors | TCP connects | RSS after (MiB) |');
  out.push('|---|---:|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of rows) {
    out.push(`| ${r.tool} | ${r.connections} | ${r.server} | ${fmt(r.rps, 0)} | ${fmt(r.p50)} | ${fmt(r.p90)} | ${fmt(r.p99)} | ${r.errors} | ${r.opened} | ${fmt(r.rss / 1024, 1)} |`);
  }
  out.push('');
  out.push('| tool | conns | throughput ours/reference | p99 ours/reference |');
  out.push('|---|---:|---:|---:|');
  for (const r of rows.filter((x) => x.server === 'ours')) {
    const o = rows.find((x) => x.server === 'reference' && x.tool === r.tool && x.connections === r.connections);
    out.push(`| ${r.tool} | ${r.connections} | ${fmt(r.rps / o.rps)}× | ${fmt(r.p99 / o.p99)}× |`);
  }
  console.log(out.join('\n'));
  if (values.json) writeFileSync(values.json, JSON.stringify(rows, null, 2) + '\n');
  if (rows.some((r) => r.errors > 0)) {
    console.error('bench/http: some calls failed; the figures above count only successes');
    process.exitCode = 1;
  }
}

try {
  await main();
} catch (err) {
  console.error(`bench/http: ${err.stack ?? err.message}`);
  process.exitCode = 1;
} finally {
  await cleanup();
}
