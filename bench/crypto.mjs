#!/usr/bin/env node
// Runs the crypto micro-benchmark several times and reports, per operation,
// the ours/OpenSSL CPU-time ratio of each run and their median. On a shared
// machine one run can catch a burst of other load on one side of a pair; the
// median across runs is the figure that holds.
//
// Usage: node bench/crypto.mjs [--runs N] [--bin build/dev/bench/crypto_bench]

import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { REPO_ROOT } from '../tests/e2e/lib/harness.mjs';
import { quantile } from './load.mjs';

const { values } = parseArgs({
  options: {
    runs: { type: 'string', default: '3' },
    bin: { type: 'string', default: path.join(REPO_ROOT, 'build/dev/bench/crypto_bench') },
  },
});

const perOp = new Map(); // op -> [{ours, openssl, ratio}]
for (let run = 0; run < Number(values.runs); run++) {
  const r = spawnSync(values.bin, [
    '--benchmark_repetitions=9', '--benchmark_enable_random_interleaving=true',
    '--benchmark_report_aggregates_only=true', '--benchmark_min_time=0.05', '--benchmark_color=false',
  ], { encoding: 'utf8', maxBuffer: 16 << 20 });
  if (r.status !== 0) throw new Error(`crypto_bench failed (${r.status}): ${r.stderr}`);
  const table = r.stdout.slice(r.stdout.indexOf('\noperation'));
  for (const line of table.split('\n').slice(2)) {
    const m = /^(\S+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)$/.exec(line.trim());
    if (!m) continue;
    if (!perOp.has(m[1])) perOp.set(m[1], []);
    perOp.get(m[1]).push({ ours: Number(m[2]), openssl: Number(m[3]), ratio: Number(m[4]) });
  }
}
if (perOp.size === 0) throw new Error('crypto_bench printed no ratio table');

const median = (xs) => quantile([...xs].sort((a, b) => a - b), 0.5);
console.log('| operation | ours µs (median) | OpenSSL µs (median) | ratio per run | median ratio |');
console.log('|---|---:|---:|---|---:|');
for (const [op, runs] of [...perOp].sort(([a], [b]) => a.localeCompare(b))) {
  console.log(`| ${op} | ${median(runs.map((r) => r.ours)).toFixed(1)} | ${median(runs.map((r) => r.openssl)).toFixed(1)} `
    + `| ${runs.map((r) => r.ratio.toFixed(2)).join(', ')} | ${median(runs.map((r) => r.ratio)).toFixed(2)} |`);
}
