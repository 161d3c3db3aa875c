// The sandbox issuer and presentation verifier. Credentials are decoded and checked here
// with sm-crypto and Node directly, and presentations are assembled here by hand, so
// neither module is only ever checked against itself.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import smCrypto from 'sm-crypto';

import { ISSUERS, TAMPER_NAMES, issueCredential, issuerKeyMap } from '../../sandbox/issuer.mjs';
import { verifyCredential, verifyPresentation } from '../../sandbox/vp-verifier.mjs';

const { sm2, sm3 } = smCrypto;

const SIGN = { der: true, hash: true, userId: '1234567812345678' };
const VC_CONTEXT = 'https://www.w3.org/ns/credentials/v2';
const VC_PREFIX = 'data:application/vc+sd-jwt,';
const DEFAULT_CLAIMS = ['agent_pubkey', 'expirationDate', 'issuer', 'linkedPerson'];
// The issuer's named tampers move dates against the clock, so the checks run at its time.
const NOW = Math.floor(Date.now() / 1000);
const EXP = NOW + 300;

const b64u = (data) => Buffer.from(data).toString('base64url');
const fromB64u = (text) => JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
const digest = (text) => b64u(Buffer.from(sm3(text), 'hex'));
const signB64u = (input, privateKey) => b64u(Buffer.from(sm2.doSignature(input, privateKey, SIGN), 'hex'));
const keyPair = () => sm2.generateKeyPairHex();
const disclosure = (...items) => b64u(JSON.stringify(items));

const holder = keyPair();
const stranger = keyPair();
const [lxid, org] = ISSUERS;
const LINKED_PERSON = 'did:lxid:0123456789abcdef0123456789abcdef';

function issue(options = {}) {
  return issueCredential({
    issuer: lxid, subjectPublicKey: holder.publicKey, agentName: 'weather-bot',
    agentDomain: 'https://weather.example.test', linkedPerson: LINKED_PERSON,
    validFrom: (NOW - 3600) * 1000, validUntil: (NOW + 86400) * 1000, ...options,
  });
}

/**
 * A presentation assembled from the format: header {alg, kid, typ}, payload members in
 * byte order, one disclosure [salt, "id", data URL of the credential with the chosen
 * disclosures]. Hooks: payload(p) edits the payload before signing, signer and raw
 * change the signature, parts(p) edits the encoded parts after signing (a null
 * disclosure leaves the bare JWS).
 */
function present(vc, {
  claims = DEFAULT_CLAIMS, carry, nonce = 'nonce-1', aud = 'ra-devu', exp = EXP, header = {},
  payload: editPayload, disclosureName = 'id', signer = holder.privateKey, raw = false, parts: editParts,
} = {}) {
  const [jws, ...disclosures] = vc.split('~');
  const carried = carry ?? [jws, ...disclosures.filter((d) => claims.includes(fromB64u(d)[1]))].join('~');
  const vpDisclosure = disclosure(b64u(Buffer.from('0123456789abcdef')), disclosureName, VC_PREFIX + carried);
  const payload = {
    '@context': [VC_CONTEXT], _sd_alg: 'SM3', aud, exp,
    holder: fromB64u(jws.split('.')[1]).credentialSubject.id, iat: NOW, nonce,
    type: 'VerifiablePresentation',
    verifiableCredential: [{ '@context': [VC_CONTEXT], _sd: [digest(vpDisclosure)], type: ['EnvelopedVerifiableCredential'] }],
  };
  editPayload?.(payload);
  const p = {
    header: b64u(JSON.stringify({ alg: 'SM2', kid: holder.publicKey, typ: 'vp+sd-jwt', ...header })),
    payload: b64u(JSON.stringify(payload)),
    disclosure: vpDisclosure,
  };
  const input = `${p.header}.${p.payload}`;
  p.signature = raw
    ? b64u(Buffer.from(sm2.doSignature(input, signer, { ...SIGN, der: false }), 'hex'))
    : signB64u(input, signer);
  editParts?.(p);
  const vp = `${p.header}.${p.payload}.${p.signature}`;
  return p.disclosure === null ? vp : `${vp}~${p.disclosure}`;
}

const verifyOptions = (extra = {}) => ({
  holderPublicKey: holder.publicKey, issuerPublicKeys: issuerKeyMap(), expectedNonce: 'nonce-1',
  expectedAud: 'ra-devu', now: NOW, ...extra,
});

describe('sandbox issuer fixtures', () => {
  test('two issuers with the two DID forms and matching key pairs', () => {
    assert.equal(ISSUERS.length, 2);
    assert.match(lxid.did, /^did:[a-z0-9]+:[0-9a-f]{32}$/);
    assert.match(org.did, /^did:[a-z0-9]+:[A-Za-z][A-Za-z0-9.-]*$/);
    assert.notEqual(lxid.did.split(':')[1], org.did.split(':')[1]);
    for (const entry of ISSUERS) {
      assert.match(entry.privateKey, /^[0-9a-f]{64}$/);
      assert.match(entry.publicKey, /^04[0-9a-f]{128}$/);
      assert.equal(sm2.getPublicKeyFromPrivateKey(entry.privateKey), entry.publicKey);
    }
  });
});

describe('issued credentials, decoded independently', () => {
  for (const issuer of ISSUERS) {
    test(`${issuer.did}`, () => {
      const vc = issueCredential({
        issuer: issuer.did, subjectPublicKey: holder.publicKey, agentName: 'weather-bot',
        agentDomain: 'https://weather.example.test', linkedPerson: LINKED_PERSON,
        extraDisclosures: { assuranceLevel: 2 }, undisclosed: 2,
      });
      const [jws, ...disclosures] = vc.split('~');
      const [headerText, payloadText, signatureText] = jws.split('.');
      for (const part of [headerText, payloadText, signatureText, ...disclosures]) assert.match(part, /^[A-Za-z0-9_-]+$/);

      assert.deepEqual(fromB64u(headerText), { alg: 'SM2', kid: `${issuer.did}#key-1`, typ: 'vc+sd-jwt' });
      const payload = fromB64u(payloadText);
      const { credentialSubject: subject } = payload;
      assert.deepEqual(payload['@context'], [VC_CONTEXT]);
      assert.ok(payload.type.includes('VerifiableCredential'));
      assert.equal(payload.issuer, issuer.did);
      assert.equal(payload._sd_alg, 'SM3');
      assert.match(payload.id, /^urn:uuid:[0-9a-f-]{36}$/);
      assert.equal(typeof payload.credentialStatus, 'string');
      assert.ok(Date.parse(payload.validFrom) < Date.parse(payload.validUntil));
      assert.match(payload.validUntil, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      assert.equal(subject.id, holder.publicKey);
      assert.equal(subject.agentName, 'weather-bot');
      assert.equal(subject.agentDomain, 'https://weather.example.test');

      // DER SEQUENCE of two INTEGERs over header.payload, hashed with Z of the default ID.
      const signature = Buffer.from(signatureText, 'base64url');
      assert.equal(signature[0], 0x30);
      assert.equal(signature[1] + 2, signature.length);
      const input = `${headerText}.${payloadText}`;
      assert.ok(sm2.doVerifySignature(input, signature.toString('hex'), issuer.publicKey, SIGN));
      const other = ISSUERS.find((e) => e !== issuer);
      assert.ok(!sm2.doVerifySignature(input, signature.toString('hex'), other.publicKey, SIGN));

      const decoded = disclosures.map(fromB64u);
      assert.deepEqual(decoded.map(([, name, value]) => [name, value]), [
        ['agent_pubkey', holder.publicKey], ['expirationDate', payload.validUntil], ['issuer', issuer.did],
        ['linkedPerson', LINKED_PERSON], ['assuranceLevel', 2],
      ]);
      for (const [salt] of decoded) assert.match(salt, /^[A-Za-z0-9_-]{22}$/);
      assert.equal(new Set(decoded.map(([salt]) => salt)).size, decoded.length);
      for (const d of disclosures) assert.ok(subject._sd.includes(digest(d)), `digest of ${d} not listed`);
      assert.equal(subject._sd.length, disclosures.length + 2);
    });
  }
});

describe('credential tampers', () => {
  // Every named tamper, with what the verifier alone says of it (null: accepted).
  const expected = {
    'wrong-signer': 'credential signature invalid',
    'tampered-disclosure': 'credential disclosure not listed',
    'expired': 'credential expired',
    'not-yet-valid': 'credential not yet valid',
    'no-linked-person': null,
    'wrong-subject': null,
    'upper-case-subject': null,
    'unknown-issuer': 'unknown issuer',
    'sd-alg-lower-case': 'credential _sd_alg must be SM3',
    'no-typ': 'credential typ must be vc+sd-jwt',
    'trailing-tilde': 'credential format invalid',
  };

  test('the table covers every tamper', () => {
    assert.deepEqual(Object.keys(expected).sort(), [...TAMPER_NAMES].sort());
  });

  for (const [tamper, reason] of Object.entries(expected)) {
    test(tamper, () => {
      const r = verifyCredential(issue({ tamper }), { issuerPublicKeys: issuerKeyMap(), now: NOW });
      assert.deepEqual(r.ok ? null : r.reason, reason);
    });
  }

  test('the tampered subject and missing person show in what the verifier reads', () => {
    const read = (tamper) => verifyCredential(issue({ tamper }), { issuerPublicKey: lxid.publicKey, now: NOW });
    assert.notEqual(read('wrong-subject').subject, holder.publicKey);
    assert.equal(read('upper-case-subject').subject, holder.publicKey.toUpperCase());
    assert.equal(read('no-linked-person').linkedPerson, undefined);
    assert.equal(read([]).linkedPerson, LINKED_PERSON);
  });
});

describe('presentations accepted', () => {
  const cases = [
    { name: 'trusted issuer map', vc: {} },
    { name: 'second issuer, single key', vc: { issuer: org }, verify: { issuerPublicKeys: undefined, issuerPublicKey: org.publicKey } },
    { name: 'issuer key as 128 upper-case digits', verify: { issuerPublicKeys: undefined, issuerPublicKey: lxid.publicKey.slice(2).toUpperCase() } },
    { name: 'list of issuer keys', vc: { issuer: org }, verify: { issuerPublicKeys: ISSUERS.map((e) => e.publicKey) } },
    { name: 'no disclosures carried', vp: { claims: [] }, linkedPerson: undefined },
    { name: 'extra claim and decoy digests', vc: { extraDisclosures: { assuranceLevel: 2 }, undisclosed: 3 },
      vp: { claims: [...DEFAULT_CLAIMS, 'assuranceLevel'] } },
    { name: 'checked in its last valid second', verify: { now: EXP } },
    { name: 'fractional exp counts as its whole part', vp: { exp: EXP + 0.9 }, verify: { now: EXP } },
    { name: 'no nonce expected, none present', vp: { payload: (p) => { delete p.nonce; } }, verify: { expectedNonce: '' } },
    { name: 'subject key in upper case', vc: { tamper: 'upper-case-subject' } },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const issuer = c.vc?.issuer ?? lxid;
      const r = verifyPresentation(present(issue(c.vc), c.vp), verifyOptions(c.verify));
      assert.equal(r.reason, undefined);
      assert.equal(r.ok, true);
      assert.equal(r.holder, holder.publicKey);
      assert.equal(r.issuer, issuer.did);
      assert.equal(r.issuerPublicKey, issuer.publicKey);
      assert.equal(r.agentName, 'weather-bot');
      assert.equal(r.agentDomain, 'https://weather.example.test');
      assert.equal(r.linkedPerson, 'linkedPerson' in c ? c.linkedPerson : LINKED_PERSON);
    });
  }
});

describe('presentations refused', () => {
  const other = keyPair().publicKey;
  const cases = [
    { name: 'header alg in lower case', vp: { header: { alg: 'sm2' } }, reason: 'vp alg must be SM2' },
    { name: 'header typ of a credential', vp: { header: { typ: 'vc+sd-jwt' } }, reason: 'vp typ must be vp+sd-jwt' },
    { name: 'header kid of another key', vp: { header: { kid: other } }, reason: 'vp kid does not match holder key' },
    { name: 'payload changed after signing',
      vp: { parts: (p) => { p.payload = b64u(JSON.stringify({ ...fromB64u(p.payload), aud: 'elsewhere' })); } },
      reason: 'vp signature invalid' },
    { name: 'signed by another key', vp: { signer: stranger.privateKey }, reason: 'vp signature invalid' },
    { name: 'raw r||s signature', vp: { raw: true }, reason: 'vp signature invalid' },
    { name: 'signature not Base64url', vp: { parts: (p) => { p.signature = `${p.signature.slice(1)}=`; } },
      reason: 'vp signature invalid' },
    { name: 'checked with another holder key', verify: { holderPublicKey: stranger.publicKey }, reason: 'vp signature invalid' },
    { name: 'holder key not hex', verify: { holderPublicKey: `04${'g'.repeat(128)}` }, reason: 'holder key invalid' },
    { name: 'no issuer key', verify: { issuerPublicKeys: undefined }, reason: 'issuer key required' },
    { name: 'bare JWS', vp: { parts: (p) => { p.disclosure = null; } }, reason: 'vp format invalid' },
    { name: 'second disclosure', vp: { parts: (p) => { p.disclosure += `~${p.disclosure}`; } }, reason: 'vp format invalid' },
    { name: 'disclosure swapped after listing', vp: { parts: (p) => { p.disclosure = disclosure('salt', 'id', `${VC_PREFIX}x`); } },
      reason: 'vp disclosure not listed' },
    { name: 'disclosure under another claim name', vp: { disclosureName: 'vc' }, reason: 'vp disclosure invalid' },
    { name: 'type as an array', vp: { payload: (p) => { p.type = [p.type]; } }, reason: 'vp type must be VerifiablePresentation' },
    { name: '_sd_alg in lower case', vp: { payload: (p) => { p._sd_alg = 'sm3'; } }, reason: 'vp _sd_alg must be SM3' },
    { name: 'no enveloped credential', vp: { payload: (p) => { p.verifiableCredential = []; } }, reason: 'vp credential envelope invalid' },
    { name: 'other nonce', verify: { expectedNonce: 'nonce-2' }, reason: 'nonce mismatch' },
    { name: 'nonce missing', vp: { payload: (p) => { delete p.nonce; } }, reason: 'nonce mismatch' },
    { name: 'other audience', verify: { expectedAud: 'someone-else' }, reason: 'aud mismatch' },
    { name: 'expired', verify: { now: EXP + 1 }, reason: 'vp expired' },
    { name: 'exp as text', vp: { exp: String(EXP) }, reason: 'vp exp missing' },
    { name: 'holder member of another key', vp: { payload: (p) => { p.holder = other; } }, reason: 'vp holder mismatch' },
    { name: 'credential checked with the other issuer key',
      verify: { issuerPublicKeys: undefined, issuerPublicKey: org.publicKey }, reason: 'credential signature invalid' },
    { name: 'credential from an unknown signer', vc: { tamper: 'wrong-signer' }, reason: 'credential signature invalid' },
    { name: 'credential disclosure altered', vc: { tamper: 'tampered-disclosure' }, vp: { carry: 'all' },
      reason: 'credential disclosure not listed' },
    { name: 'credential disclosure twice', vp: { carry: 'twice' }, reason: 'credential disclosure repeated' },
    { name: 'credential disclosure of four items, listed', vp: { carry: 'four-items' }, reason: 'credential disclosure invalid' },
    { name: 'credential expired', vc: { tamper: 'expired' }, reason: 'credential expired' },
    { name: 'credential issued to another key', vc: { tamper: 'wrong-subject' }, reason: 'credential subject is not the holder' },
  ];

  // Carried credential variants that need the credential text itself.
  const FOUR = disclosure('salt', 'extra', 1, 2);
  const carriers = {
    all: (vc) => vc,
    twice: (vc) => `${vc}~${vc.split('~')[1]}`,
    'four-items': (vc) => `${vc}~${FOUR}`,
  };
  const listFour = (draft) => { draft.payload.credentialSubject._sd.push(digest(FOUR)); };

  for (const c of cases) {
    test(c.name, () => {
      const vc = issue({ ...c.vc, edit: c.vp?.carry === 'four-items' ? listFour : undefined });
      const vp = present(vc, { ...c.vp, carry: c.vp?.carry && carriers[c.vp.carry](vc) });
      assert.deepEqual(verifyPresentation(vp, verifyOptions(c.verify)), { ok: false, reason: c.reason });
    });
  }
});
