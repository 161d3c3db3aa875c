#!/usr/bin/env node
// Local stand-in for the outside parties the program talks to.
// Usage: node sandbox/server.mjs [--port N] [--exit-on-stdin-close]
// The port comes from --port, else SANDBOX_PORT, else 18080; it listens on 127.0.0.1 only.

import { parseArgs } from 'node:util';

import { createSandbox } from './app.mjs';

const HOST = '127.0.0.1';
const DEFAULT_PORT = 18080;

function parsePort(text) {
  const port = Number(text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    console.error(`sandbox: invalid port ${JSON.stringify(text)}`);
    process.exit(2);
  }
  return port;
}

const { values } = parseArgs({
  options: {
    port: { type: 'string' },
    // A test harness that dies without stopping us closes our stdin; leaving then
    // keeps the fixed port free for the next run.
    'exit-on-stdin-close': { type: 'boolean', default: false },
  },
});
const port = parsePort(values.port ?? process.env.SANDBOX_PORT ?? String(DEFAULT_PORT));

const { server } = createSandbox();

let stopping = false;
function stop() {
  if (stopping) return;
  stopping = true;
  server.close(() => process.exit(0));
  server.closeAllConnections();
}

server.on('error', (err) => {
  console.error(`sandbox: ${err.message}`);
  process.exit(1);
});
server.listen(port, HOST, () => {
  console.log(`sandbox listening on http://${HOST}:${server.address().port}`);
});

process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (values['exit-on-stdin-close']) {
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
