// The generic control API for tests: health, reset, fault injection and the request log.
// Parties add their own /_control/<party> routes in their modules.

import { parseFault } from './lib/faults.mjs';
import { HttpError, sendJSON, sendText } from './lib/http.mjs';

export const CONTROL_PREFIX = '/_control/';

export function registerControl(router, state) {
  router.get('/_control/health', ({ res }) => sendText(res, 200, 'ok'));

  router.post('/_control/reset', ({ res }) => {
    state.reset();
    sendJSON(res, 200, { ok: true });
  });

  router.post('/_control/fault', ({ res, json }) => {
    const fault = parseFault(json());
    state.faults.set(fault.route, fault);
    sendJSON(res, 200, { ok: true });
  });

  // ?route=/path filters by exact path; without it every public request is listed.
  router.get('/_control/requests', ({ res, query }) => {
    const route = query.get('route');
    if (route !== null && !route.startsWith('/')) throw new HttpError(400, 'route must start with "/"');
    const seen = route === null ? state.requests : state.requests.filter((r) => r.path === route);
    sendJSON(res, 200, seen);
  });
}
