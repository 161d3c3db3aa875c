// Verifier of presentations and of the credentials they carry, as the marketplace and
// the relay run it. Answers {ok: true, ...claims} or {ok: false, reason}; reasons are
// short fixed texts naming the first check that failed.

import { b64uDecode, disclosureDigest, normalizePublicKey, verify } from './lib/sm.mjs';

export const VC_PREFIX = 'data:application/vc+sd-jwt,';
const MAX_DIGEST_DEPTH = 100;
const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/i;

class Refusal extends Error {}

function refuse(reason) {
  throw new Refusal(reason);
}

function answer(check) {
  try {
    return { ok: true, ...check() };
  } catch (err) {
    if (err instanceof Refusal) return { ok: false, reason: err.message };
    throw err;
  }
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function decodeJson(text, reason) {
  try {
    return JSON.parse(b64uDecode(text).toString('utf8'));
  } catch {
    return refuse(reason);
  }
}

/** Header, payload and signature of a compact JWS; nothing is trusted yet. */
function splitJws(text, label) {
  const parts = text.split('.');
  if (parts.length !== 3) refuse(`${label} format invalid`);
  const [headerText, payloadText, signatureText] = parts;
  const header = decodeJson(headerText, `${label} header invalid`);
  if (!isObject(header)) refuse(`${label} header invalid`);
  let signature;
  try {
    signature = b64uDecode(signatureText);
  } catch {
    refuse(`${label} signature invalid`);
  }
  return { header, payloadText, signingInput: `${headerText}.${payloadText}`, signature };
}

function decodePayload(payloadText, label) {
  const payload = decodeJson(payloadText, `${label} payload invalid`);
  if (!isObject(payload)) refuse(`${label} payload invalid`);
  return payload;
}

/**
 * Every digest a payload lists: "_sd" arrays of objects and {"...": digest} entries of
 * arrays, at any depth up to 100 below the root.
 */
export function collectDigests(value, depth = 0, found = new Set()) {
  if (depth > MAX_DIGEST_DEPTH || value === null || typeof value !== 'object') return found;
  if (Array.isArray(value)) {
    for (const item of value) collectDigests(item, depth + 1, found);
    return found;
  }
  const names = Object.keys(value);
  if (names.length === 1 && typeof value['...'] === 'string') found.add(value['...']);
  if (Array.isArray(value._sd)) for (const d of value._sd) if (typeof d === 'string') found.add(d);
  for (const name of names) collectDigests(value[name], depth + 1, found);
  return found;
}

/** [salt, name, value] or [salt, value]; null when the text is no disclosure. */
function decodeDisclosure(text) {
  let items;
  try {
    items = JSON.parse(b64uDecode(text).toString('utf8'));
  } catch {
    return null;
  }
  if (!Array.isArray(items) || (items.length !== 2 && items.length !== 3)) return null;
  if (typeof items[0] !== 'string' || items[0] === '') return null;
  if (items.length === 2) return { salt: items[0], value: items[1] };
  if (typeof items[1] !== 'string') return null;
  return { salt: items[0], name: items[1], value: items[2] };
}

/**
 * Issuer keys as the caller gave them: a map DID → key binds the credential's "issuer"
 * to one key; a single key or a list is tried key by key.
 */
function issuerCandidates({ issuerPublicKey, issuerPublicKeys }) {
  let byDid = null;
  let keys;
  if (isObject(issuerPublicKeys)) {
    byDid = new Map(Object.entries(issuerPublicKeys));
    keys = [...byDid.values()];
  } else {
    keys = [issuerPublicKeys ?? [], issuerPublicKey ?? []].flat();
  }
  if (keys.length === 0 || keys.some((k) => k === '')) refuse('issuer key required');
  const normal = (k) => normalizePublicKey(k) ?? refuse('issuer key invalid');
  if (byDid) {
    for (const [did, key] of byDid) byDid.set(did, normal(key));
    return { byDid };
  }
  return { keys: keys.map(normal) };
}

function secondsOf(text, reason) {
  if (text === undefined) return undefined;
  if (typeof text !== 'string' || !RFC3339.test(text) || Number.isNaN(Date.parse(text))) refuse(reason);
  return Math.floor(Date.parse(text) / 1000);
}

function nowSeconds(now) {
  return now ?? Math.floor(Date.now() / 1000);
}

function checkCredential(text, candidates, now) {
  const [jwsText, ...disclosureTexts] = text.split('~');
  if (disclosureTexts.some((d) => d === '')) refuse('credential format invalid');
  const { header, payloadText, signingInput, signature } = splitJws(jwsText, 'credential');
  if (header.alg !== 'SM2') refuse('credential alg must be SM2');
  if (header.typ !== 'vc+sd-jwt') refuse('credential typ must be vc+sd-jwt');
  const payload = decodePayload(payloadText, 'credential');

  let issuerPublicKey;
  if (candidates.byDid) {
    issuerPublicKey = candidates.byDid.get(payload.issuer) ?? refuse('unknown issuer');
    if (!verify(signingInput, signature, issuerPublicKey)) refuse('credential signature invalid');
  } else {
    issuerPublicKey = candidates.keys.find((k) => verify(signingInput, signature, k))
      ?? refuse('credential signature invalid');
  }

  if (payload._sd_alg !== 'SM3') refuse('credential _sd_alg must be SM3');
  const listed = collectDigests(payload);
  const seen = new Set();
  const disclosed = {};
  for (const d of disclosureTexts) {
    const digest = disclosureDigest(d);
    if (!listed.has(digest)) refuse('credential disclosure not listed');
    const entry = decodeDisclosure(d) ?? refuse('credential disclosure invalid');
    if (seen.has(digest)) refuse('credential disclosure repeated');
    seen.add(digest);
    if (entry.name !== undefined) disclosed[entry.name] = entry.value;
  }

  const from = secondsOf(payload.validFrom, 'credential validity dates invalid');
  const until = secondsOf(payload.validUntil, 'credential validity dates invalid');
  const t = nowSeconds(now);
  if (from !== undefined && t < from) refuse('credential not yet valid');
  if (until !== undefined && t > until) refuse('credential expired');

  const subject = isObject(payload.credentialSubject) ? payload.credentialSubject : {};
  const linkedPerson = typeof disclosed.linkedPerson === 'string' ? disclosed.linkedPerson : payload.linkedPerson;
  return {
    issuer: payload.issuer,
    issuerPublicKey,
    credentialId: payload.id,
    subject: subject.id,
    agentName: subject.agentName,
    agentDomain: subject.agentDomain,
    linkedPerson,
    disclosed,
    credential: payload,
  };
}

/**
 * Checks a credential on its own: issuer signature, header, disclosure digests and the
 * validity window. Options: issuerPublicKey (one key), issuerPublicKeys (a list, or a
 * map DID → key), now (Unix seconds, default the current time).
 */
export function verifyCredential(vcText, options = {}) {
  return answer(() => {
    if (typeof vcText !== 'string' || vcText === '') refuse('credential required');
    return checkCredential(vcText, issuerCandidates(options), options.now);
  });
}

/**
 * Checks a presentation: the holder's signature, its claims (nonce, audience, expiry),
 * the enveloped credential with verifyCredential's checks, and that the credential was
 * issued to the holder. Options: holderPublicKey (required), issuer keys as for
 * verifyCredential, expectedNonce and expectedAud (checked when given), now.
 */
export function verifyPresentation(vpText, options = {}) {
  return answer(() => {
    const { holderPublicKey, expectedNonce, expectedAud, now } = options;
    if (typeof vpText !== 'string' || vpText === '') refuse('vp required');
    if (!holderPublicKey) refuse('holder key required');
    const holder = normalizePublicKey(holderPublicKey) ?? refuse('holder key invalid');
    const candidates = issuerCandidates(options);

    // Exactly the JWS and one disclosure: the presentation carries nothing else.
    const components = vpText.split('~');
    if (components.length !== 2 || components[1] === '') refuse('vp format invalid');
    const [jwsText, disclosureText] = components;
    const { header, payloadText, signingInput, signature } = splitJws(jwsText, 'vp');
    if (header.alg !== 'SM2') refuse('vp alg must be SM2');
    if (header.typ !== 'vp+sd-jwt') refuse('vp typ must be vp+sd-jwt');
    if (!verify(signingInput, signature, holder)) refuse('vp signature invalid');
    if (header.kid !== undefined && normalizePublicKey(header.kid) !== holder) {
      refuse('vp kid does not match holder key');
    }

    const payload = decodePayload(payloadText, 'vp');
    if (payload._sd_alg !== 'SM3') refuse('vp _sd_alg must be SM3');
    if (payload.type !== 'VerifiablePresentation') refuse('vp type must be VerifiablePresentation');
    if (expectedNonce && payload.nonce !== expectedNonce) refuse('nonce mismatch');
    if (expectedAud && payload.aud !== expectedAud) refuse('aud mismatch');
    if (typeof payload.exp !== 'number' || !Number.isFinite(payload.exp)) refuse('vp exp missing');
    if (nowSeconds(now) > Math.trunc(payload.exp)) refuse('vp expired');

    const list = payload.verifiableCredential;
    const envelope = Array.isArray(list) && list.length === 1 ? list[0] : null;
    if (!isObject(envelope) || !Array.isArray(envelope.type) || !envelope.type.includes('EnvelopedVerifiableCredential')
        || !Array.isArray(envelope._sd)) {
      refuse('vp credential envelope invalid');
    }
    if (!envelope._sd.includes(disclosureDigest(disclosureText))) refuse('vp disclosure not listed');
    const entry = decodeDisclosure(disclosureText);
    if (entry?.name !== 'id' || typeof entry.value !== 'string' || !entry.value.startsWith(VC_PREFIX)) {
      refuse('vp disclosure invalid');
    }

    const vc = checkCredential(entry.value.slice(VC_PREFIX.length), candidates, now);
    if (normalizePublicKey(vc.subject) !== holder) refuse('credential subject is not the holder');
    if (payload.holder !== undefined && normalizePublicKey(payload.holder) !== holder) refuse('vp holder mismatch');
    return {
      holder,
      nonce: payload.nonce,
      aud: payload.aud,
      iat: payload.iat,
      exp: payload.exp,
      ...vc,
    };
  });
}
