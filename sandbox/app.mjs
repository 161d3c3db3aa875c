// Builds the sandbox HTTP server: one router for every party, the request log and fault
// injection in front of public routes, and the control API behind /_control/.

import http from 'node:http';

import { CONTROL_PREFIX, registerControl } from './control.mjs';
import { applyFault, takeFault } from './lib/faults.mjs';
import { HttpError, parseJSONBody, readBody, sendJSON } from './lib/http.mjs';
import { Router } from './lib/router.mjs';
import { SandboxState } from './lib/state.mjs';
import { registerMart } from './mart.mjs';
import { registerMiniProgram } from './miniprogram.mjs';
import { registerPresentations } from './presentations.mjs';
import { registerRelay } from './relay.mjs';
import { registerRelease } from './release.mjs';

// Each outside party registers its public and control routes here.
const PARTIES = [registerRelease, registerRelay, registerMiniProgram, registerMart, registerPresentations];

export function createSandbox() {
  const state = new SandboxState();
  const router = new Router();
  registerControl(router, state);
  for (const register of PARTIES) register(router, state);

  const server = http.createServer((req, res) => {
    handle(router, state, req, res).catch((err) => {
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) console.error(`sandbox: ${req.method} ${req.url}: ${err.stack ?? err}`);
      sendJSON(res, status, { error: err.message });
    });
  });
  return { server, state, router };
}

async function handle(router, state, req, res) {
  const url = new URL(req.url, 'http://sandbox.invalid');
  const path = url.pathname;
  const body = await readBody(req);
  const isControl = path.startsWith(CONTROL_PREFIX);

  if (!isControl) {
    // Logged before any fault, so tests see requests that were dropped or delayed too.
    state.recordRequest({ method: req.method, path, url: req.url, headers: req.headers, body });
    const fault = takeFault(state, path);
    if (fault && (await applyFault(fault, req, res))) return;
  }

  const found = router.match(req.method, path);
  if (!found) throw new HttpError(404, `no route for ${req.method} ${path}`);
  if (!found.handler) {
    res.setHeader('allow', found.allowed.join(', '));
    throw new HttpError(405, `method ${req.method} not allowed on ${path}`);
  }
  await found.handler({
    req, res, path, query: url.searchParams, params: found.params, body, state,
    json: () => parseJSONBody(body),
  });
}
