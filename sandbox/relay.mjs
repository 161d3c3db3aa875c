// The relay: holds binds (an agent key and a nonce) until the phone side approves or
// rejects them, hands the issued credential out encrypted to the bound key once the
// agent proves it holds that key, and answers credential status.
//
// Every public answer is HTTP 200 with {"code", "message", "data"}; code 0 is success.

import { randomUUID } from 'node:crypto';

import smCrypto from 'sm-crypto';

import { issueCredential } from './issuer.mjs';
import { HttpError, expectField, parseJSONBody, sendJSON } from './lib/http.mjs';
import { normalizePublicKey, verify } from './lib/sm.mjs';

const { sm2 } = smCrypto;

export const DEFAULT_BIND_SECONDS = 600;
export const CLOCK_SKEW_SECONDS = 300;

// Business codes of the relay's answers.
export const RELAY_CODES = Object.freeze({
  OK: [0, 'success'],
  NOT_READY: [20001, 'vc not ready'],
  BAD_REQUEST: [40001, 'invalid request'],
  BAD_SIGNATURE: [40002, 'signature invalid'],
  STALE_TIMESTAMP: [40003, 'timestamp out of range'],
  UNKNOWN_NONCE: [40004, 'bind not found'],
  BIND_EXPIRED: [40005, 'bind expired'],
  REJECTED: [40006, 'bind rejected'],
  NONCE_IN_USE: [40007, 'nonce already bound'],
  VC_NOT_FOUND: [40401, 'vc not found'],
});

const nowSeconds = () => Math.floor(Date.now() / 1000);

function reply(res, [code, message], data = null) {
  sendJSON(res, 200, { code, message, data });
}

/** Parses a public body; anything but a JSON object is a bad request, not an HTTP error. */
function publicBody(text) {
  try {
    const body = parseJSONBody(text);
    return typeof body === 'object' && body !== null && !Array.isArray(body) ? body : null;
  } catch {
    return null;
  }
}

const isText = (v) => typeof v === 'string' && v !== '';

/** SM2 encryption to a key in the C1 ‖ C3 ‖ C2 layout with an uncompressed C1 ("04" first). */
export function encryptTo(text, publicKey) {
  return `04${sm2.doEncrypt(text, publicKey, 1)}`;
}

export function registerRelay(router, state) {
  const relay = state.slice('relay', () => ({
    binds: new Map(), // nonce → bind, in creation order
    credentials: new Map(), // credential ID → record, in issue order
    bindSeconds: DEFAULT_BIND_SECONDS,
  }));

  router.post('/api/relay/bind', ({ res, body }) => {
    const req = publicBody(body);
    const publicKey = req && normalizePublicKey(req.publicKey);
    if (!publicKey || req.publicKey.length !== 130 || !isText(req.nonce)) return reply(res, RELAY_CODES.BAD_REQUEST);
    const r = relay.get();
    if (r.binds.has(req.nonce)) return reply(res, RELAY_CODES.NONCE_IN_USE);
    const expireTime = nowSeconds() + r.bindSeconds;
    r.binds.set(req.nonce, { publicKey, nonce: req.nonce, status: 'pending', expireTime, vcId: null });
    return reply(res, RELAY_CODES.OK, { expireTime });
  });

  router.post('/api/relay/claim', ({ res, body }) => {
    const req = publicBody(body);
    if (!req || !isText(req.signature) || !isText(req.nonce) || !isText(req.timestamp)) {
      return reply(res, RELAY_CODES.BAD_REQUEST);
    }
    const bind = relay.get().binds.get(req.nonce);
    if (!bind) return reply(res, RELAY_CODES.UNKNOWN_NONCE);
    if (!/^[0-9]{1,15}$/.test(req.timestamp) || Math.abs(Number(req.timestamp) - nowSeconds()) > CLOCK_SKEW_SECONDS) {
      return reply(res, RELAY_CODES.STALE_TIMESTAMP);
    }
    const signature = /^([0-9a-fA-F]{2})+$/.test(req.signature) ? Buffer.from(req.signature, 'hex') : Buffer.alloc(0);
    if (!verify(`${bind.publicKey}||${req.timestamp}`, signature, bind.publicKey)) {
      return reply(res, RELAY_CODES.BAD_SIGNATURE);
    }
    if (bind.status === 'rejected') return reply(res, RELAY_CODES.REJECTED);
    if (bind.status === 'pending') {
      return reply(res, nowSeconds() > bind.expireTime ? RELAY_CODES.BIND_EXPIRED : RELAY_CODES.NOT_READY);
    }
    const record = relay.get().credentials.get(bind.vcId);
    record.claims += 1;
    return reply(res, RELAY_CODES.OK, { encryptedVc: encryptTo(record.vc, bind.publicKey) });
  });

  router.get('/api/relay/vc/status/:id', ({ res, params }) => {
    const record = relay.get().credentials.get(params.id);
    if (!record) return reply(res, RELAY_CODES.VC_NOT_FOUND);
    return reply(res, RELAY_CODES.OK, { status: record.status });
  });

  // ---------------------------------------------------------------- control

  /** The bind a control request names, or the latest pending one. */
  function pendingBind(body) {
    const nonce = expectField(body, 'nonce', 'string');
    const binds = [...relay.get().binds.values()];
    const bind = nonce === undefined
      ? binds.reverse().find((b) => b.status === 'pending')
      : relay.get().binds.get(nonce);
    if (!bind) throw new HttpError(404, nonce === undefined ? 'no pending bind' : `no bind with nonce ${nonce}`);
    if (bind.status !== 'pending') throw new HttpError(409, `bind ${bind.nonce} is ${bind.status}`);
    return bind;
  }

  // {nonce?, agentName, agentDomain, linkedPerson, issuer? (DID), tamper? (name or list)}
  router.post('/_control/relay/approve', ({ res, json }) => {
    const body = json();
    const bind = pendingBind(body);
    const agentName = expectField(body, 'agentName', 'string', { required: true });
    const agentDomain = expectField(body, 'agentDomain', 'string', { required: true });
    const linkedPerson = expectField(body, 'linkedPerson', 'string', { required: true });
    const issuer = expectField(body, 'issuer', 'string');
    const tamper = body.tamper ?? [];
    if (![tamper].flat().every((t) => typeof t === 'string')) throw new HttpError(400, 'field "tamper" must be a name or a list of names');
    const id = `urn:uuid:${randomUUID()}`;
    let vc;
    try {
      vc = issueCredential({
        subjectPublicKey: bind.publicKey, agentName, agentDomain, linkedPerson, tamper, id,
        ...(issuer === undefined ? {} : { issuer }),
      });
    } catch (err) {
      throw new HttpError(400, err.message);
    }
    relay.get().credentials.set(id, { id, nonce: bind.nonce, publicKey: bind.publicKey, status: 0, vc, claims: 0 });
    bind.status = 'approved';
    bind.vcId = id;
    sendJSON(res, 200, { ok: true, nonce: bind.nonce, vcId: id, vc });
  });

  router.post('/_control/relay/reject', ({ res, json }) => {
    const bind = pendingBind(json());
    bind.status = 'rejected';
    sendJSON(res, 200, { ok: true, nonce: bind.nonce });
  });

  // {vcId?}: default the latest issued credential. Sets its status to 1 (revoked).
  router.post('/_control/relay/revoke', ({ res, json }) => {
    const vcId = expectField(json(), 'vcId', 'string');
    const records = [...relay.get().credentials.values()];
    const record = vcId === undefined ? records.at(-1) : relay.get().credentials.get(vcId);
    if (!record) throw new HttpError(404, vcId === undefined ? 'no credential issued' : `no credential ${vcId}`);
    record.status = 1;
    sendJSON(res, 200, { ok: true, vcId: record.id });
  });

  // {seconds}: lifetime of binds made from now on.
  router.post('/_control/relay/bind-expiry', ({ res, json }) => {
    const seconds = expectField(json(), 'seconds', 'integer', { required: true });
    relay.get().bindSeconds = seconds;
    sendJSON(res, 200, { ok: true, seconds });
  });

  router.get('/_control/binds', ({ res }) => sendJSON(res, 200, [...relay.get().binds.values()]));

  router.get('/_control/credentials', ({ res }) => {
    sendJSON(res, 200, [...relay.get().credentials.values()]);
  });
}
