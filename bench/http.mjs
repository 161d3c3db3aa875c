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

function rssKiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    return {
      rss: Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1]),
      hwm: Number(/^VmHWM:\s+(\d+)/m.exec(status)?.[1]),
    };
  } catch {
    return { rss: NaN, hwm: NaN };
  }
}

/** Spawns a child whose stderr goes to a file (so logging costs what it costs in use) and waits for `ready`. */
async function spawnServer(what, cmd, args, { env, ready, readyStream = 'stderr', logFile }) {
  const fd = openSync(logFile, 'w');
  const stdio = readyStream === 'stderr' ? ['ignore', 'ignore', fd] : ['ignore', 'pipe', fd];
  const child = spawn(cmd, args, { env, stdio });
  closeSync(fd);
  cleanups.push(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  });
  let line;
  if (readyStream === 'stdout') {
    line = await new TextCollector(child.stdout).waitForLine(ready, `${what} ready line`);
  } else {
    line = await pollUntil(() => readFileSync(logFile, 'utf8').split('\n').find((l) => ready.test(l)),
      `${what} ready line`, { intervalMs: 20, timeoutMs: 15_000 });
  }
  return { child, line };
}

function call(url, tool, args = {}, headers = {}) {
  const u = new URL(url);
  const payload = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: tool, arguments: args } }));
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: u.hostname, port: u.port, path: u.pathname, method: 'POST', agent: false,
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers, 'content-length': payload.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const answer = { status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') };
        const problem = answerProblem(answer);
        if (problem) reject(new Error(`${tool}: ${problem}`));
        else resolve(JSON.parse(JSON.parse(answer.text).result.content[0].text));
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}

/** A signature that sm-crypto accepts, so neither server is timed doing less than the real work. */
function checkSignature(who, sig) {
  const msg = Array.from(Buffer.from(SIGN_DATA, 'utf8'));
  const derHex = Buffer.from(sig.signature_value, 'base64').toString('hex');
  if (!smCrypto.sm2.doVerifySignature(msg, derHex, sig.signer_public_key, { der: true, hash: true })) {
    throw new Error(`${who}: crypto_sign returned a signature sm-crypto rejects`);
  }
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
