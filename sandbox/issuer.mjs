// The credential issuer: SD-JWT credentials binding an agent's public key to a linked
// person, signed with one of the two sandbox issuer keys. Named tampers make the
// deliberately broken credentials that tests and the control API ask for.

import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';

import {
  b64uEncode, disclosureDigest, generateKeyPair, normalizePublicKey, randomSalt, sign,
} from './lib/sm.mjs';

export const ISSUERS = Object.freeze(
  JSON.parse(readFileSync(new URL('./fixtures/issuers.json', import.meta.url), 'utf8'))
    .map((entry) => Object.freeze(entry)),
);

export const VC_CONTEXT = 'https://www.w3.org/ns/credentials/v2';
export const CREDENTIAL_TYPE = 'AgentRealNameCredential';
export const DEFAULT_VALIDITY_SECONDS = 365 * 24 * 3600;
export const STATUS_BASE = 'http://127.0.0.1:18080/api/relay/vc/status/';
const SCHEMA = Object.freeze({
  id: 'https://schemas.sandbox.invalid/agent-real-name/v1.json',
  type: 'JsonSchema',
});

/** The fixture issuer with this DID, or undefined. */
export function findIssuer(did) {
  return ISSUERS.find((entry) => entry.did === did);
}

/** Issuer DID → public-key text, the form a verifier is configured with. */
export function issuerKeyMap() {
  return Object.fromEntries(ISSUERS.map((entry) => [entry.did, entry.publicKey]));
}

/** Disclosure text of one object property: Base64url of compact [salt, name, value]. */
export function makeDisclosure(name, value, salt = randomSalt()) {
  return b64uEncode(JSON.stringify([salt, name, value]));
}

/** RFC 3339 in UTC with whole seconds. */
export function rfc3339(date) {
  return new Date(date).toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function randomDid(method) {
  return `did:${method}:${randomBytes(16).toString('hex')}`;
}

function alterOneCharacter(text) {
  const i = Math.floor(text.length / 2);
  return text.slice(0, i) + (text[i] === 'A' ? 'B' : 'A') + text.slice(i + 1);
}

// Each tamper changes the draft before the disclosures are made (draft), the finished
// disclosures after their digests are listed (disclosures), or the signed text (text).
const TAMPERS = {
  // Signed by a key no verifier trusts.
  'wrong-signer': { draft: (d) => { d.signingKey = generateKeyPair().privateKey; } },
  // The first disclosure no longer hashes to a listed digest.
  'tampered-disclosure': { disclosures: (list) => { list[0] = alterOneCharacter(list[0]); } },
  'expired': { draft: (d) => { d.validFrom = d.now - 2 * 86400; d.validUntil = d.now - 86400; } },
  'not-yet-valid': { draft: (d) => { d.validFrom = d.now + 86400; d.validUntil = Math.max(d.validUntil, d.validFrom + 86400); } },
  'no-linked-person': { draft: (d) => { d.claims = d.claims.filter(([name]) => name !== 'linkedPerson'); } },
  // Issued to a key the holder does not have.
  'wrong-subject': { draft: (d) => { d.subjectPublicKey = generateKeyPair().publicKey; } },
  // The right key in another letter case: a byte-exact comparison must refuse it.
  'upper-case-subject': { draft: (d) => { d.subjectPublicKey = d.subjectPublicKey.toUpperCase(); } },
  'unknown-issuer': { draft: (d) => { d.did = 'did:org:unknown-sandbox-issuer'; } },
  'sd-alg-lower-case': { draft: (d) => { d.sdAlg = 'sm3'; } },
  'no-typ': { draft: (d) => { delete d.header.typ; } },
  'trailing-tilde': { text: (t) => `${t}~` },
};
export const TAMPER_NAMES = Object.freeze(Object.keys(TAMPERS));

// Claims whose value follows the (possibly tampered) draft.
const DERIVED = {
  agent_pubkey: (d) => d.subjectPublicKey,
  expirationDate: (d) => rfc3339(d.validUntil * 1000),
  issuer: (d) => d.did,
};

/**
 * Issues a credential as compact SD-JWT text: JWS, then "~" and each disclosure.
 *
 * issuer: fixture entry or fixture DID. subjectPublicKey: the agent's key text.
 * Selectively disclosed: agent_pubkey, expirationDate, issuer, linkedPerson, then each
 * extraDisclosures member. undisclosed: how many decoy digests to add to "_sd".
 * validFrom/validUntil: Date, milliseconds or text. tamper: a name or list of names
 * from TAMPER_NAMES. edit(draft): a last change to header or payload before signing,
 * for tests that need a break no tamper names.
 */
export function issueCredential({
  issuer = ISSUERS[0], subjectPublicKey, agentName = 'sandbox-agent', agentDomain = '',
  linkedPerson = randomDid('lxid'), subjectType = 'agent', validFrom, validUntil,
  id = `urn:uuid:${randomUUID()}`, credentialStatus, extraDisclosures = {}, undisclosed = 0,
  tamper = [], edit,
} = {}) {
  const entry = typeof issuer === 'string' ? findIssuer(issuer) : issuer;
  if (!entry?.did || !entry.privateKey) throw new Error(`unknown issuer ${JSON.stringify(issuer)}`);
  const subjectKey = normalizePublicKey(subjectPublicKey);
  if (subjectKey === null) throw new Error('subjectPublicKey must be a public-key text');
  const tampers = [tamper].flat().map((name) => {
    if (!TAMPERS[name]) throw new Error(`unknown tamper ${JSON.stringify(name)}`);
    return TAMPERS[name];
  });

  const now = Math.floor(Date.now() / 1000);
  const seconds = (value) => Math.floor(new Date(value).getTime() / 1000);
  const start = validFrom === undefined ? now : seconds(validFrom);
  const draft = {
    now,
    did: entry.did,
    signingKey: entry.privateKey,
    subjectPublicKey: subjectKey,
    validFrom: start,
    validUntil: validUntil === undefined ? start + DEFAULT_VALIDITY_SECONDS : seconds(validUntil),
    sdAlg: 'SM3',
    header: { alg: 'SM2', kid: `${entry.did}#key-1`, typ: 'vc+sd-jwt' },
    claims: [
      ['agent_pubkey'], ['expirationDate'], ['issuer'], ['linkedPerson', linkedPerson],
      ...Object.entries(extraDisclosures),
    ],
  };
  for (const t of tampers) t.draft?.(draft);

  const disclosures = draft.claims.map(([name, value]) => makeDisclosure(name, DERIVED[name] ? DERIVED[name](draft) : value));
  const digests = disclosures.map(disclosureDigest);
  for (let i = 0; i < undisclosed; i++) digests.push(b64uEncode(randomBytes(32)));
  for (const t of tampers) t.disclosures?.(disclosures);

  const subject = { id: draft.subjectPublicKey, agentName };
  if (agentDomain) subject.agentDomain = agentDomain;
  subject.subjectType = subjectType;
  // Sorted, so the digest order does not betray the order of the claims.
  subject._sd = digests.sort();

  draft.payload = {
    '@context': [VC_CONTEXT],
    id,
    type: ['VerifiableCredential', CREDENTIAL_TYPE],
    issuer: draft.did,
    validFrom: rfc3339(draft.validFrom * 1000),
    validUntil: rfc3339(draft.validUntil * 1000),
    credentialSubject: subject,
    credentialStatus: credentialStatus ?? `${STATUS_BASE}${id}`,
    credentialSchema: [{ ...SCHEMA }],
    _sd_alg: draft.sdAlg,
  };
  edit?.(draft);

  const signingInput = `${b64uEncode(JSON.stringify(draft.header))}.${b64uEncode(JSON.stringify(draft.payload))}`;
  const jws = `${signingInput}.${b64uEncode(sign(signingInput, draft.signingKey))}`;
  let text = [jws, ...disclosures].join('~');
  for (const t of tampers) if (t.text) text = t.text(text);
  return text;
}
