// Small helpers shared by every party of the sandbox: body reading and replies.

export const MAX_BODY_BYTES = 1024 * 1024;

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/** Reads the whole request body as UTF-8 text, refusing oversized bodies. */
export async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) throw new HttpError(413, 'request body too large');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks).toString('utf8');
}

export function sendJSON(res, status, value) {
  sendText(res, status, JSON.stringify(value), 'application/json');
}

export function sendText(res, status, text, contentType = 'text/plain; charset=utf-8') {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(text, 'utf8');
  res.writeHead(status, { 'content-type': contentType, 'content-length': body.length });
  res.end(body);
}

/** Parses a control body; an empty body counts as {}. */
export function parseJSONBody(text) {
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch (err) {
    throw new HttpError(400, `invalid JSON body: ${err.message}`);
  }
}

/** Asserts a control field's type, so a test typo fails loudly instead of being ignored. */
export function expectField(obj, name, type, { required = false } = {}) {
  const value = obj[name];
  if (value === undefined) {
    if (required) throw new HttpError(400, `missing field "${name}"`);
    return undefined;
  }
  const ok = type === 'integer' ? Number.isInteger(value) : typeof value === type;
  if (!ok) throw new HttpError(400, `field "${name}" must be ${type}`);
  return value;
}
