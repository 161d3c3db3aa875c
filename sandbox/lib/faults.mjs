// Fault injection for public routes, so tests can make an outside party slow, failing,
// talking garbage or hanging up, one route at a time.

import { HttpError, expectField, sendText } from './http.mjs';

const MAX_DELAY_MS = 60_000;

/** Validates a control request body and turns it into a stored fault. */
export function parseFault(body) {
  const route = expectField(body, 'route', 'string', { required: true });
  if (!route.startsWith('/')) throw new HttpError(400, 'field "route" must be a path starting with "/"');
  const status = expectField(body, 'status', 'integer');
  if (status !== undefined && (status < 100 || status > 599)) throw new HttpError(400, 'field "status" out of range');
  const delayMs = expectField(body, 'delay_ms', 'integer') ?? 0;
  if (delayMs < 0 || delayMs > MAX_DELAY_MS) throw new HttpError(400, `field "delay_ms" must be 0..${MAX_DELAY_MS}`);
  const count = expectField(body, 'count', 'integer');
  if (count !== undefined && count < 1) throw new HttpError(400, 'field "count" must be at least 1');
  const fault = {
    route,
    status,
    delayMs,
    body: expectField(body, 'body', 'string'),
    contentType: expectField(body, 'content_type', 'string') ?? 'application/json',
    drop: expectField(body, 'drop', 'boolean') ?? false,
    // The body is sent this many times over, to make answers larger than a client accepts.
    repeat: expectField(body, 'repeat', 'integer') ?? 1,
    remaining: count ?? Infinity,
  };
  if (fault.repeat < 1 || fault.repeat > 100_000) throw new HttpError(400, 'field "repeat" must be 1..100000');
  if (fault.status === undefined && fault.body === undefined && !fault.drop && fault.delayMs === 0) {
    throw new HttpError(400, 'a fault needs at least one of status, body, drop, delay_ms');
  }
  return fault;
}

/** Takes the fault for this path, using up one of its count. */
export function takeFault(state, path) {
  const fault = state.faults.get(path);
  if (!fault) return null;
  fault.remaining -= 1;
  if (fault.remaining <= 0) state.faults.delete(path);
  return fault;
}

/**
 * Applies a fault to a request. Returns true when the fault answered (or hung up),
 * false when the route's own handler should answer after the delay.
 */
export async function applyFault(fault, req, res) {
  if (fault.delayMs > 0) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, fault.delayMs);
      // A client that gives up early must not keep the timer (and the sandbox) busy.
      res.once('close', () => { clearTimeout(timer); resolve(); });
    });
    if (res.destroyed || res.writableEnded) return true;
  }
  if (fault.drop) {
    req.socket.destroy();
    return true;
  }
  if (fault.status !== undefined) {
    sendText(res, fault.status, (fault.body ?? JSON.stringify({ error: 'sandbox injected fault' })).repeat(fault.repeat), fault.contentType);
    return true;
  }
  if (fault.body !== undefined) {
    sendText(res, 200, fault.body.repeat(fault.repeat), fault.contentType);
    return true;
  }
  return false;
}
