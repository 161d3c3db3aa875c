#!/usr/bin/env node
// The yardstick for the HTTP benchmark: an MCP server built the usual way with
// the official TypeScript SDK (McpServer behind a stateless streamable HTTP
// transport answering plain JSON), signing with sm-crypto. It does the same
// work per call as our crypto_sign and answers a fixed identity_status.
//
// Usage: node bench/reference-server.mjs [--port N]   (0 picks a free port)
// Prints "reference listening on http://127.0.0.1:PORT/mcp" once ready.

import http from 'node:http';
import { parseArgs } from 'node:util';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import smCrypto from 'sm-crypto';
import { z } from 'zod';

const { sm2, sm3 } = smCrypto;

const { values } = parseArgs({ options: { port: { type: 'string', default: '0' } } });

// One key pair for the life of the process, as a real server would keep its
// agent's key; passing the public key spares sm-crypto deriving it per call.
const keys = sm2.generateKeyPairHex();

function decodeData(data, format) {
  switch (format ?? 'raw') {
    case 'raw': return Buffer.from(data, 'utf8');
    case 'hex':
      if (!/^([0-9a-fA-F]{2})*$/.test(data)) throw new Error('invalid hex');
      return Buffer.from(data, 'hex');
    case 'base64': return Buffer.from(data, 'base64');
    default: throw new Error(`unsupported data_format: ${format} (valid: raw, base64, hex)`);
  }
}

function signResult(bytes) {
  const msg = Array.from(bytes);
  const derHex = sm2.doSignature(msg, keys.privateKey, { der: true, hash: true, publicKey: keys.publicKey });
  return {
    algorithm: 'SM2',
    signer_public_key: keys.publicKey,
    data_hash: sm3(msg),
    hash_algorithm: 'SM3',
    signature_value: Buffer.from(derHex, 'hex').toString('base64'),
    timestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    time_source: 'local',
    vc_status: 'linked',
  };
}

const STATUS = {
  status: 'linked',
  agent_name: 'bench',
  agent_domain: 'https://bench.agent.example',
  agent_pubkey: keys.publicKey,
  vc_id: 'urn:uuid:00000000-0000-4000-8000-000000000000',
  linked_person: 'did:lxid:person-bench',
};

const text = (obj, isError = false) => ({ content: [{ type: 'text', text: JSON.stringify(obj) }], isError });

// The SDK's stateless mode wants a fresh server and transport per request.
function buildServer() {
  const server = new McpServer({ name: 'reference-mcp-server', version: '0.0.0' });
  server.registerTool('crypto_sign', {
    description: 'Sign data with the agent\'s SM2 key.',
    inputSchema: { data: z.string(), data_format: z.enum(['raw', 'base64', 'hex']).optional() },
  }, async ({ data, data_format }) => {
    try {
      return text(signResult(decodeData(data, data_format)));
    } catch (err) {
      return text({ error: err.message }, true);
    }
  });
  server.registerTool('identity_status', { description: 'The agent\'s link status.' }, async () => text(STATUS));
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const httpServer = http.createServer(async (req, res) => {
  if (req.method !== 'POST' || new URL(req.url, 'http://x').pathname !== '/mcp') {
    res.writeHead(405, { allow: 'POST' }).end();
    return;
  }
  let body;
  try {
    body = JSON.parse(await readBody(req));
  } catch {
    res.writeHead(400, { 'content-type': 'application/json' })
      .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }));
    return;
  }
  const server = buildServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  } catch (err) {
    if (!res.headersSent) {
      res.writeHead(500, { 'content-type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32603, message: err.message } }));
    }
  }
});
httpServer.keepAliveTimeout = 120_000;

httpServer.listen(Number(values.port), '127.0.0.1', () => {
  console.log(`reference listening on http://127.0.0.1:${httpServer.address().port}/mcp`);
});
const stop = () => {
  httpServer.close(() => process.exit(0));
  httpServer.closeAllConnections();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
