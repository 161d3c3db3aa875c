#!/usr/bin/env node
// stdio figures: time from spawn to the first answer (an initialize request
// written at once, before the process has even started reading), and resident
// memory once the session is idle after initialize and tools/list. The spawn
// time is taken twice: from Node, as an MCP client written in Node sees it,
// and from build/dev/bench/spawn_time, a C++ spawner with nothing in between.
//
// Usage: node bench/stdio.mjs [--runs N] [--idle-ms N] [--json FILE]

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { parseArgs } from 'node:util';

import { BIN, makeTempDir, removeDirs } from '../tests/e2e/lib/harness.mjs';
import { quantile } from './load.mjs';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '20' },
    'idle-ms': { type: 'string', default: '1000' },
    json: { type: 'string' },
  },
});
const RUNS = Number(values.runs);
const IDLE_MS = Number(values['idle-ms']);

const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0', id: 1, method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '0' } },
}) + '\n';

/** A server process with its stdout split into parsed lines and a way to wait for an id. */
function start(home, dataDir, cmd = BIN, args = ['stdio', '--agent-id', 'a', '--data-dir', dataDir]) {
  const t0 = performance.now();
  const child = spawn(cmd, args, {
    env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'ignore'],
  });
  child.stdin.on('error', () => {});
  const waiters = new Map();
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const now = performance.now();
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const msg = JSON.parse(line);
      waiters.get(msg.id)?.({ msg, at: now });
    }
  });
  const exited = new Promise((r) => child.once('exit', r));
  const answer = (id) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to id ${id} within 10 s`)), 10_000);
    waiters.set(id, (a) => { clearTimeout(timer); resolve(a); });
  });
  return { child, t0, answer, exited };
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
  return { rssKiB: kib('VmRSS'), hwmKiB: kib('VmHWM'), threads: kib('Threads') };
}

async function stop(server) {
  server.child.stdin.end();
  await server.exited;
}

async function main() {
  const home = await makeTempDir('norvalith-bench-home-');
  const dataDir = await makeTempDir('norvalith-bench-data-');
  try {
    // One unmeasured run creates the data directory and warms the page cache;
    // the figure is for a server started again on an existing directory.
    // `cat` echoing the same line, spawned the same way in between, is the
    // floor: what process creation and the pipes cost on this machine now.
    const startups = [];
    const floor = [];
    for (let i = -1; i < RUNS; i++) {
      const s = start(home, dataDir);
      s.child.stdin.write(INITIALIZE);
      const { msg, at } = await s.answer(1);
      if (!msg.result?.protocolVersion) throw new Error(`initialize failed: ${JSON.stringify(msg)}`);
      if (i >= 0) startups.push(at - s.t0);
      await stop(s);

      const c = start(home, dataDir, 'cat', []);
      c.child.stdin.write(INITIALIZE);
      const echoed = await c.answer(1);
      if (i >= 0) floor.push(echoed.at - c.t0);
      await stop(c);
    }
    startups.sort((a, b) => a - b);
    floor.sort((a, b) => a - b);

    let lean = null;
    const spawnTime = join(dirname(BIN), 'bench', 'spawn_time');
    if (existsSync(spawnTime)) {
      const lineFile = join(home, 'initialize.jsonl');
      writeFileSync(lineFile, INITIALIZE);
      const out = JSON.parse(execFileSync(spawnTime, [String(RUNS), lineFile, '--', BIN, 'stdio', '--agent-id', 'a', '--data-dir', dataDir],
        { env: { ...process.env, HOME: home }, encoding: 'utf8' }));
      const sorted = (xs) => [...xs].sort((a, b) => a - b);
      const summary = (xs) => ({ min: xs[0], p50: quantile(xs, 0.5), p90: quantile(xs, 0.9), max: xs.at(-1) });
      lean = { firstAnswerMs: summary(sorted(out.server)), catFloorMs: summary(sorted(out.cat)) };
    }

    const s = start(home, dataDir);
    s.child.stdin.write(INITIALIZE);
    await s.answer(1);
    s.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    s.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }) + '\n');
    const tools = (await s.answer(2)).msg.result?.tools ?? [];
    await new Promise((r) => setTimeout(r, IDLE_MS));
    const mem = memory(s.child.pid);
    await stop(s);

    const result = {
      runs: RUNS,
      firstAnswerMs: { min: startups[0], p50: quantile(startups, 0.5), p90: quantile(startups, 0.9), max: startups.at(-1) },
      catFloorMs: { min: floor[0], p50: quantile(floor, 0.5), p90: quantile(floor, 0.9), max: floor.at(-1) },
      idle: { ...mem, toolsListed: tools.length, idleMs: IDLE_MS },
      fromCppSpawner: lean,
    };
    const f = (n) => n.toFixed(1);
    console.log('| figure | value |');
    console.log('|---|---:|');
    console.log(`| spawn to initialize answer, median of ${RUNS} (ms) | ${f(result.firstAnswerMs.p50)} |`);
    console.log(`| ... min / p90 / max (ms) | ${f(result.firstAnswerMs.min)} / ${f(result.firstAnswerMs.p90)} / ${f(result.firstAnswerMs.max)} |`);
    console.log(`| \`cat\` echoing the same line, median (ms) | ${f(result.catFloorMs.p50)} |`);
    console.log(`| ... min / p90 / max (ms) | ${f(result.catFloorMs.min)} / ${f(result.catFloorMs.p90)} / ${f(result.catFloorMs.max)} |`);
    console.log(`| server median minus \`cat\` median (ms) | ${f(result.firstAnswerMs.p50 - result.catFloorMs.p50)} |`);
    if (lean) {
      console.log(`| from the C++ spawner: spawn to initialize answer, median of ${RUNS} (ms) | ${f(lean.firstAnswerMs.p50)} |`);
      console.log(`| ... min / p90 / max (ms) | ${f(lean.firstAnswerMs.min)} / ${f(lean.firstAnswerMs.p90)} / ${f(lean.firstAnswerMs.max)} |`);
      console.log(`| from the C++ spawner: \`cat\` echoing the same line, median (ms) | ${f(lean.catFloorMs.p50)} |`);
    }
    console.log(`| idle VmRSS after initialize + tools/list (${tools.length} tools) + ${IDLE_MS} ms (MiB) | ${f(mem.rssKiB / 1024)} |`);
    console.log(`| peak VmHWM (MiB) | ${f(mem.hwmKiB / 1024)} |`);
    console.log(`| threads when idle | ${mem.threads} |`);
    if (values.json) writeFileSync(values.json, JSON.stringify(result, null, 2) + '\n');
  } finally {
    await removeDirs(home, dataDir);
  }
}

try {
  await main();
} catch (err) {
  console.error(`bench/stdio: ${err.stack ?? err.message}`);
  process.exitCode = 1;
}
