// HTTP load for an MCP endpoint: N keep-alive connections, each sending
// tools/call POSTs back to back for a fixed time after a warm-up. Every answer
// is checked (HTTP 200, a JSON-RPC result, isError false), so a fast stream of
// failures never passes for throughput.
//
// As a module: runLoad(options) -> {connections, requests, errors, opened, rps, p50, p90, p99, max}
// (opened: TCP connections opened over warm-up and measurement).
// From the shell: node bench/load.mjs URL TOOL [connections] [seconds] [header:value ...]

import http from 'node:http';
import { fileURLToPath } from 'node:url';

/** Latency (ms) at quantile q of an ascending array, nearest-rank. */
export function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[rank];
}

function post(agent, url, headers, payload, onSocket) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent,
      headers: { ...headers, 'content-length': payload.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.on('socket', onSocket);
    req.end(payload);
  });
}

/** Why an answer is not a successful tool result, or null when it is one. */
export function answerProblem({ status, text }) {
  if (status !== 200) return `HTTP ${status}: ${text.slice(0, 200)}`;
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return `not JSON: ${text.slice(0, 200)}`;
  }
  if (!msg.result) return `no result: ${text.slice(0, 200)}`;
  if (msg.result.isError) return `tool error: ${msg.result.content?.[0]?.text?.slice(0, 200)}`;
  return null;
}

/**
 * Drives `url` with tools/call of `tool` (arguments `args`) on `connections`
 * connections for `warmupMs` + `durationMs`; only requests that start and end
 * inside the measured window count.
 */
export async function runLoad({ url, tool, args = {}, headers = {}, connections = 1, warmupMs = 1000, durationMs = 3000 }) {
  const target = new URL(url);
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections, maxFreeSockets: connections });
  const allHeaders = { 'content-type': 'application/json', accept: 'application/json, text/event-stream', ...headers };
  const latencies = [];
  let errors = 0;
  let firstProblem = null;
  let id = 0;
  // Connections the server closed make the client open new ones; counting
  // them shows whether keep-alive holds under load.
  const seen = new WeakSet();
  let opened = 0;
  const onSocket = (sock) => {
    if (!seen.has(sock)) {
      seen.add(sock);
      opened++;
    }
  };

  const start = performance.now();
  const measureFrom = start + warmupMs;
  const stopAt = measureFrom + durationMs;

  async function worker() {
    while (performance.now() < stopAt) {
      const payload = Buffer.from(JSON.stringify({
        jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name: tool, arguments: args },
      }));
      const t0 = performance.now();
      let problem;
      try {
        problem = answerProblem(await post(agent, target, allHeaders, payload, onSocket));
      } catch (err) {
        problem = `request failed: ${err.message}`;
      }
      const t1 = performance.now();
      if (t0 < measureFrom || t1 > stopAt) continue;
      if (problem) {
        errors++;
        firstProblem ??= problem;
      } else {
        latencies.push(t1 - t0);
      }
    }
  }
  await Promise.all(Array.from({ length: connections }, worker));
  agent.destroy();

  latencies.sort((a, b) => a - b);
  return {
    connections,
    requests: latencies.length,
    errors,
    firstProblem,
    opened,
    rps: latencies.length / (durationMs / 1000),
    p50: quantile(latencies, 0.5),
    p90: quantile(latencies, 0.9),
    p99: quantile(latencies, 0.99),
    max: latencies.at(-1) ?? NaN,
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [url, tool, conns = '1', seconds = '3', ...hdrs] = process.argv.slice(2);
  if (!url || !tool) {
    console.error('usage: node bench/load.mjs URL TOOL [connections] [seconds] [header:value ...]');
    process.exit(2);
  }
  const headers = Object.fromEntries(hdrs.map((h) => [h.slice(0, h.indexOf(':')), h.slice(h.indexOf(':') + 1)]));
  const args = tool === 'crypto_sign' ? { data: 'benchmark payload' } : {};
  const r = await runLoad({ url, tool, args, headers, connections: Number(conns), durationMs: Number(seconds) * 1000 });
  console.log(JSON.stringify(r));
}
