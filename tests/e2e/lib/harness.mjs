// Shared helpers for the end-to-end suites: the sandbox as a child process, the server
// binary behind the official MCP client, and the raw binary for line-level tests.
// Every wait here is bounded; the bounds only stop a hung run, they assert nothing.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BIN = path.resolve(REPO_ROOT, process.env.NORVALITH_BIN ?? 'build/dev/norvalith-mcp-server');
export const SANDBOX_ENTRY = path.join(REPO_ROOT, 'sandbox/server.mjs');
// The dev build's release URL points at this port.
export const SANDBOX_PORT = Number(process.env.SANDBOX_PORT ?? 18080);
export const RELEASE_ROUTE = '/api/version/latest';

/** One log line on stderr: local date, time with microseconds, [LEVEL], message. */
export const LOG_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[(DEBUG|INFO|WARN|ERROR)\] (.*)$/;

const GUARD_MS = 15_000;

// ---------------------------------------------------------------- small utilities

export async function makeTempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

export async function removeDirs(...dirs) {
  await Promise.all(dirs.filter(Boolean).map((d) => rm(d, { recursive: true, force: true })));
}

/** Rejects with a message naming what was awaited if the promise does not settle in time. */
export function withGuard(promise, what, ms = GUARD_MS) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`gave up waiting for ${what} after ${ms} ms`)), ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

/** Polls an async predicate until it returns a truthy value; bounded in tries and time. */
export async function pollUntil(check, what, { intervalMs = 50, timeoutMs = GUARD_MS } = {}) {
  const tries = Math.ceil(timeoutMs / intervalMs);
  for (let i = 0; i < tries; i++) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
  throw new Error(`gave up waiting for ${what} after ${timeoutMs} ms`);
}

/** Collects a text stream and lets callers wait for a line matching a pattern. */
export class TextCollector {
  text = '';
  #waiters = new Set();

  constructor(stream) {
    stream?.setEncoding?.('utf8');
    stream?.on('data', (chunk) => {
      this.text += chunk;
      for (const w of this.#waiters) w();
    });
  }

  get lines() {
    return this.text.split('\n').filter((l) => l !== '');
  }

  /** Resolves with the first complete line matching `pattern`. */
  waitForLine(pattern, what = String(pattern), ms = GUARD_MS) {
    const find = () => this.text.split('\n').slice(0, -1).find((l) => pattern.test(l));
    const found = find();
    if (found !== undefined) return Promise.resolve(found);
    let waiter;
    const p = new Promise((resolve) => {
      waiter = () => {
        const line = find();
        if (line !== undefined) resolve(line);
      };
      this.#waiters.add(waiter);
    });
    return withGuard(p, what, ms).finally(() => this.#waiters.delete(waiter));
  }
}

/** Parses stderr text into log records; a line that is not a log line yields level null. */
export function logRecords(text) {
  return text.split('\n').filter((l) => l !== '').map((line) => {
    const m = LOG_LINE.exec(line);
    return m ? { level: m[1], message: m[2], line } : { level: null, message: line, line };
  });
}

const closings = new WeakMap();

/** Resolves with {code, signal} once the child has exited and its pipes are drained. */
function exitOf(child) {
  let p = closings.get(child);
  if (!p) {
    p = child.exitCode !== null || child.signalCode !== null
      ? Promise.resolve({ code: child.exitCode, signal: child.signalCode })
      : new Promise((resolve) => {
        child.once('close', (code, signal) => resolve({ code, signal }));
        // A binary that cannot be started never closes; report that as the end.
        child.once('error', (error) => resolve({ code: null, signal: null, error }));
      });
    closings.set(child, p);
  }
  return p;
}

/** Waits for a child to end; kills it hard if it outlives the guard, so no test leaks it. */
async function waitExit(child, what, ms = GUARD_MS) {
  try {
    return await withGuard(exitOf(child), what, ms);
  } catch (err) {
    child.kill('SIGKILL');
    await exitOf(child);
    throw err;
  }
}

// ---------------------------------------------------------------- sandbox

/**
 * Starts the sandbox on its fixed port and waits for its ready line.
 * Returns {url, port, stop(), setRelease(), fault(), reset(), requests(), ...}.
 */
export async function startSandbox({ port = SANDBOX_PORT } = {}) {
  // The dev build's endpoints name one fixed port, so suites run by other
  // processes on this machine take turns: wait while another sandbox holds it.
  const deadline = Date.now() + 300_000;
  for (;;) {
    try {
      return await startSandboxOnce(port);
    } catch (err) {
      if (!/EADDRINUSE/.test(err.message) || Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

async function startSandboxOnce(port) {
  const child = spawn(process.execPath, [SANDBOX_ENTRY, '--port', String(port), '--exit-on-stdin-close'], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const out = new TextCollector(child.stdout);
  const err = new TextCollector(child.stderr);
  const exited = exitOf(child);
  let ready;
  try {
    ready = await Promise.race([
      out.waitForLine(/^sandbox listening on http:\/\/127\.0\.0\.1:\d+$/, 'the sandbox ready line'),
      exited.then(({ code }) => {
        throw new Error(`sandbox exited with code ${code} before it was ready: ${err.text.trim()}`);
      }),
    ]);
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  const url = ready.slice('sandbox listening on '.length);
  return new Sandbox(child, url, err);
}

export class Sandbox {
  #child;
  #stopped = false;

  constructor(child, url, stderr) {
    this.#child = child;
    this.url = url;
    this.port = Number(new URL(url).port);
    this.stderr = stderr;
  }

  async control(method, route, body) {
    const res = await fetch(this.url + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`sandbox ${method} ${route} failed: ${res.status} ${text}`);
    return res.headers.get('content-type')?.startsWith('application/json') ? JSON.parse(text) : text;
  }

  setRelease(version, releaseDate) {
    const body = { version };
    if (releaseDate !== undefined) body.release_date = releaseDate;
    return this.control('POST', '/_control/release', body);
  }

  /** {route, status?, delay_ms?, body?, drop?, count?}; route defaults to the release route. */
  fault(options) {
    return this.control('POST', '/_control/fault', { route: RELEASE_ROUTE, ...options });
  }

  reset() {
    return this.control('POST', '/_control/reset');
  }

  requests(route = RELEASE_ROUTE) {
    return this.control('GET', `/_control/requests?route=${encodeURIComponent(route)}`);
  }

  /** Waits until at least `n` requests reached `route`. */
  waitForRequests(n, route = RELEASE_ROUTE) {
    return pollUntil(async () => {
      const seen = await this.requests(route);
      return seen.length >= n ? seen : null;
    }, `${n} request(s) on ${route}`);
  }

  async stop() {
    if (this.#stopped) return;
    this.#stopped = true;
    this.#child.kill('SIGTERM');
    await waitExit(this.#child, 'the sandbox to stop', 5_000);
  }
}

// ---------------------------------------------------------------- server through the MCP client

/**
 * Starts the binary in stdio mode behind the official MCP client, with a fresh data
 * directory and HOME; `env` adds variables. Returns {client, stderr, dataDir, child, close()}.
 */
export async function startClient({ agentId = 'e2e-agent', args = [], dataDir: keptDataDir, env = {} } = {}) {
  const home = await makeTempDir('norvalith-e2e-home-');
  // A data directory passed in outlives this client (restart tests); our own does not.
  const dataDir = keptDataDir ?? await makeTempDir('norvalith-e2e-data-');
  const transport = new StdioClientTransport({
    command: BIN,
    args: ['stdio', '--agent-id', agentId, '--data-dir', dataDir, ...args],
    env: { ...env, HOME: home },
    stderr: 'pipe',
  });
  const stderr = new TextCollector(transport.stderr);
  const client = new Client({ name: 'norvalith-e2e', version: '0.0.0' });
  try {
    await withGuard(client.connect(transport), 'the MCP initialize handshake');
  } catch (err) {
    await transport.close().catch(() => {});
    await removeDirs(home, keptDataDir ? null : dataDir);
    err.message += `\nserver stderr:\n${stderr.text}`;
    throw err;
  }
  // The SDK transport drops its child on close and keeps no exit status, so hold it here.
  const child = transport._process;
  const exited = exitOf(child);

  let closed = null;
  const close = () => {
    closed ??= (async () => {
      // End the session the way a client does (stdin closed) and wait for the exit
      // ourselves; the SDK would otherwise fall back to SIGTERM after a short wait.
      child.stdin.end();
      try {
        return await waitExit(child, 'the server to exit after stdin closed');
      } finally {
        await client.close().catch(() => {});
        await removeDirs(home, keptDataDir ? null : dataDir);
      }
    })();
    return closed;
  };
  /** Ends the server the hard way, as a crash would; the data directory stays. */
  const kill = async () => {
    child.kill('SIGKILL');
    await exited;
    await client.close().catch(() => {});
    await removeDirs(home);
  };
  return { client, transport, child, stderr, dataDir, home, exited, close, kill };
}

/** The single text content of a tool result. */
export function resultText(result) {
  const texts = (result.content ?? []).filter((c) => c.type === 'text');
  if (texts.length !== 1) throw new Error(`expected one text content, got ${JSON.stringify(result.content)}`);
  return texts[0].text;
}

// ---------------------------------------------------------------- raw binary

/**
 * Runs the binary to completion with stdin closed at once, HOME pointing at `home`
 * (a fresh temporary directory when not given). Returns {code, signal, stdout, stderr}.
 */
export async function runCli(args, { home } = {}) {
  const ownHome = home === undefined ? await makeTempDir('norvalith-e2e-home-') : null;
  try {
    const child = spawn(BIN, args, {
      env: { ...process.env, HOME: home ?? ownHome },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const out = new TextCollector(child.stdout);
    const err = new TextCollector(child.stderr);
    child.stdin.on('error', () => {}); // the binary may exit before reading stdin
    child.stdin.end();
    const { code, signal } = await waitExit(child, `${path.basename(BIN)} ${args.join(' ')} to exit`);
    await new Promise((r) => setImmediate(r)); // let the last pipe chunks arrive
    return { code, signal, stdout: out.text, stderr: err.text };
  } finally {
    if (ownHome) await removeDirs(ownHome);
  }
}

/**
 * Spawns the binary for line-level JSON-RPC tests. Every stdout line is kept raw and,
 * when it parses, as a message in arrival order.
 */
export async function spawnServer({ agentId = 'e2e-agent', args = [] } = {}) {
  const home = await makeTempDir('norvalith-e2e-home-');
  const dataDir = await makeTempDir('norvalith-e2e-data-');
  const child = spawn(BIN, ['stdio', '--agent-id', agentId, '--data-dir', dataDir, ...args], {
    env: { ...process.env, HOME: home },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  return new RawServer(child, [home, dataDir]);
}

export class RawServer {
  /** Raw stdout lines, in order. */
  stdoutLines = [];
  /** Parsed stdout messages, in order (lines that do not parse are left out). */
  messages = [];
  #partial = '';
  #waiters = new Set();
  #nextId = 1000;
  #dirs;

  constructor(child, dirs) {
    this.child = child;
    this.#dirs = dirs;
    this.stderr = new TextCollector(child.stderr);
    this.exited = exitOf(child);
    child.stdin.on('error', () => {});
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      const parts = (this.#partial + chunk).split('\n');
      this.#partial = parts.pop();
      for (const line of parts) {
        this.stdoutLines.push(line);
        try {
          this.messages.push(JSON.parse(line));
        } catch {
          // kept in stdoutLines so a test can report it
        }
      }
      for (const w of this.#waiters) w();
    });
  }

  sendLine(text) {
    this.child.stdin.write(text + '\n');
  }

  send(message) {
    this.sendLine(JSON.stringify(message));
  }

  notify(method, params) {
    this.send(params === undefined ? { jsonrpc: '2.0', method } : { jsonrpc: '2.0', method, params });
  }

  /** Sends a request and returns its id; await `response(id)` for the answer. */
  sendRequest(method, params, id = this.#nextId++) {
    const msg = { jsonrpc: '2.0', id, method };
    if (params !== undefined) msg.params = params;
    this.send(msg);
    return id;
  }

  request(method, params) {
    return this.response(this.sendRequest(method, params));
  }

  /** The answer carrying this id (a message with result or error). */
  response(id) {
    return this.waitForMessage(
      (m) => m.id === id && ('result' in m || 'error' in m),
      `the response to id ${JSON.stringify(id)}`,
    );
  }

  /** Resolves with the first message (from the start of the session) matching `predicate`. */
  waitForMessage(predicate, what) {
    const found = this.messages.find(predicate);
    if (found) return Promise.resolve(found);
    let waiter;
    const p = new Promise((resolve) => {
      waiter = () => {
        const m = this.messages.find(predicate);
        if (m) resolve(m);
      };
      this.#waiters.add(waiter);
    });
    // A server that ends (or never started) fails the wait at once, with its stderr.
    const ended = this.exited.then(({ code, signal, error }) => {
      const m = this.messages.find(predicate);
      if (m) return m;
      const how = error ? `could not start: ${error.message}` : `exited (code ${code}, signal ${signal})`;
      throw new Error(`server ${how} before ${what}\nstderr:\n${this.stderr.text}`);
    });
    return withGuard(Promise.race([p, ended]), what).finally(() => this.#waiters.delete(waiter));
  }

  /** Runs the initialize handshake; returns the initialize result. */
  async initialize(protocolVersion = '2025-11-25') {
    const res = await this.request('initialize', {
      protocolVersion,
      capabilities: {},
      clientInfo: { name: 'norvalith-e2e-raw', version: '0.0.0' },
    });
    if (res.error) throw new Error(`initialize failed: ${JSON.stringify(res.error)}`);
    this.notify('notifications/initialized');
    return res.result;
  }

  closeStdin() {
    this.child.stdin.end();
  }

  /** Waits for the exit; the remaining stdout and stderr have arrived when it resolves. */
  async waitForExit() {
    const status = await waitExit(this.child, 'the server to exit');
    await new Promise((r) => setImmediate(r));
    return status;
  }

  /** Ends the process if still running and removes its temporary directories. */
  async dispose() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGKILL');
      await exitOf(this.child);
    }
    await removeDirs(...this.#dirs);
  }
}

// ---------------------------------------------------------------- HTTP mode

/**
 * Starts `http` mode on a free port with a fresh data directory and waits for its
 * listening line. Returns {url, port, child, stderr, dataDir, exited, stop(signal)}.
 * `url` is the MCP endpoint.
 */
export async function startHttpServer({ args = [], host = '127.0.0.1' } = {}) {
  const home = await makeTempDir('norvalith-e2e-home-');
  const dataDir = await makeTempDir('norvalith-e2e-data-');
  const port = await freePort();
  const child = spawn(BIN, ['http', '--port', String(port), '--data-dir', dataDir, '--host', host, ...args], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stderr = new TextCollector(child.stderr);
  const exited = exitOf(child);
  try {
    await Promise.race([
      stderr.waitForLine(/\[INFO\] listening on /, 'the http listening line'),
      exited.then(({ code }) => {
        throw new Error(`http server exited with code ${code} before listening: ${stderr.text.trim()}`);
      }),
    ]);
  } catch (e) {
    child.kill('SIGKILL');
    await removeDirs(home, dataDir);
    throw e;
  }
  let stopped = null;
  const stop = (signal = 'SIGINT') => {
    stopped ??= (async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      try {
        return await waitExit(child, 'the http server to exit', 20_000);
      } finally {
        await removeDirs(home, dataDir);
      }
    })();
    return stopped;
  };
  const hostInURL = host.includes(':') ? `[${host}]` : host;
  return { url: `http://${hostInURL === '0.0.0.0' ? '127.0.0.1' : hostInURL}:${port}/mcp`, port, child, stderr, dataDir, exited, stop };
}

/** An MCP client over streamable HTTP; `agentId` (when given) goes in x-agent-id. */
export async function connectHttp(url, { agentId, headers = {} } = {}) {
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const all = { ...headers };
  if (agentId !== undefined) all['x-agent-id'] = agentId;
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: all } });
  const client = new Client({ name: 'norvalith-e2e-http', version: '0.0.0' });
  await withGuard(client.connect(transport), 'the MCP initialize handshake over HTTP');
  return client;
}

/** A TCP port on loopback that nothing listens on right now. */
export async function freePort() {
  const net = await import('node:net');
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}
