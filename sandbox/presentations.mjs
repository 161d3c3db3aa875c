// Presentations for tests: the independent check of any presentation (as the
// marketplace runs it), and presentations built by other agents, so a server
// under test can be handed a proof it did not make itself.
//
// Control routes:
//   POST /_control/vp/verify {vp, holderPublicKey, expectedNonce?, expectedAud?,
//        issuerPublicKey?, now?} → verifyPresentation's answer ({ok, reason} or
//        {ok, holder, issuer, disclosed, ...}); without issuerPublicKey the
//        credential must come from a fixture issuer.
//   POST /_control/vp/build {aud?, nonce?, expiresIn?, claims?, issuer?, untrustedIssuer?}
//        → {vp, holderPublicKey, nonce, aud, iat, exp, vc, issuerPublicKey}: a fresh
//        agent key, a credential for it and a presentation signed with it. A negative
//        expiresIn gives a presentation that has already expired; untrustedIssuer
//        signs the credential with a fresh key no verifier trusts.

import { randomBytes } from 'node:crypto';

import { ISSUERS, VC_CONTEXT, findIssuer, issueCredential, issuerKeyMap } from './issuer.mjs';
import { HttpError, expectField, sendJSON } from './lib/http.mjs';
import { b64uDecode, b64uEncode, disclosureDigest, generateKeyPair, sign } from './lib/sm.mjs';
import { VC_PREFIX, verifyPresentation } from './vp-verifier.mjs';

export const DEFAULT_CLAIMS = Object.freeze(['agent_pubkey', 'expirationDate', 'issuer']);
const DEFAULT_LIFETIME_SECONDS = 300;

function claimNameOf(disclosureText) {
  try {
    const items = JSON.parse(b64uDecode(disclosureText).toString('utf8'));
    return Array.isArray(items) && items.length === 3 ? items[1] : undefined;
  } catch {
    return undefined;
  }
}

/**
 * A presentation of `vc` in the compact form: header {alg, kid, typ}, payload members
 * in byte order, and one disclosure [salt, "id", data URL of the credential with the
 * disclosures named by `claims`], signed with the holder's private key.
 */
export function buildPresentation({
  vc, holderPrivateKey, holderPublicKey, claims = DEFAULT_CLAIMS, nonce, aud, iat, exp,
}) {
  const [jws, ...disclosures] = vc.split('~');
  const carried = [jws, ...disclosures.filter((d) => claims.includes(claimNameOf(d)))].join('~');
  const vpDisclosure = b64uEncode(JSON.stringify([b64uEncode(randomBytes(16)), 'id', VC_PREFIX + carried]));
  const subject = JSON.parse(b64uDecode(jws.split('.')[1]).toString('utf8')).credentialSubject?.id;
  const payload = { '@context': [VC_CONTEXT], _sd_alg: 'SM3' };
  if (aud) payload.aud = aud;
  if (exp > 0) payload.exp = exp;
  if (subject) payload.holder = subject;
  if (iat > 0) payload.iat = iat;
  if (nonce) payload.nonce = nonce;
  payload.type = 'VerifiablePresentation';
  payload.verifiableCredential = [{
    '@context': [VC_CONTEXT], _sd: [disclosureDigest(vpDisclosure)], type: ['EnvelopedVerifiableCredential'],
  }];
  const header = { alg: 'SM2', kid: holderPublicKey, typ: 'vp+sd-jwt' };
  const input = `${b64uEncode(JSON.stringify(header))}.${b64uEncode(JSON.stringify(payload))}`;
  return `${input}.${b64uEncode(sign(input, holderPrivateKey))}~${vpDisclosure}`;
}

export function registerPresentations(router) {
  router.post('/_control/vp/verify', ({ res, json }) => {
    const body = json();
    const vp = expectField(body, 'vp', 'string', { required: true });
    const holderPublicKey = expectField(body, 'holderPublicKey', 'string', { required: true });
    const issuerPublicKey = expectField(body, 'issuerPublicKey', 'string');
    const options = {
      holderPublicKey,
      expectedNonce: expectField(body, 'expectedNonce', 'string'),
      expectedAud: expectField(body, 'expectedAud', 'string'),
      now: expectField(body, 'now', 'integer'),
      ...(issuerPublicKey === undefined ? { issuerPublicKeys: issuerKeyMap() } : { issuerPublicKey }),
    };
    sendJSON(res, 200, verifyPresentation(vp, options));
  });

  router.post('/_control/vp/build', ({ res, json }) => {
    const body = json();
    const aud = expectField(body, 'aud', 'string') ?? 'sandbox-audience';
    const nonce = expectField(body, 'nonce', 'string') ?? b64uEncode(randomBytes(32));
    const expiresIn = expectField(body, 'expiresIn', 'integer') ?? DEFAULT_LIFETIME_SECONDS;
    const claims = body.claims ?? DEFAULT_CLAIMS;
    if (!Array.isArray(claims) || !claims.every((c) => typeof c === 'string')) {
      throw new HttpError(400, 'field "claims" must be a list of names');
    }
    const issuerDid = expectField(body, 'issuer', 'string');
    const untrusted = expectField(body, 'untrustedIssuer', 'boolean') ?? false;

    let issuer = issuerDid === undefined ? ISSUERS[0] : findIssuer(issuerDid);
    if (!issuer) throw new HttpError(400, `unknown issuer ${issuerDid}`);
    let issuerPublicKey = issuer.publicKey;
    if (untrusted) {
      const pair = generateKeyPair();
      issuer = { did: 'did:org:untrusted-sandbox-issuer', privateKey: pair.privateKey };
      issuerPublicKey = pair.publicKey;
    }

    const holder = generateKeyPair();
    const now = Math.floor(Date.now() / 1000);
    // An expired presentation was issued as long before its expiry as a fresh one lives.
    const exp = now + expiresIn;
    const iat = expiresIn < 0 ? exp - DEFAULT_LIFETIME_SECONDS : now;
    const vc = issueCredential({
      issuer, subjectPublicKey: holder.publicKey, agentName: 'sandbox-peer-agent',
      agentDomain: 'https://peer.sandbox.invalid',
    });
    const vp = buildPresentation({
      vc, holderPrivateKey: holder.privateKey, holderPublicKey: holder.publicKey, claims, nonce, aud, iat, exp,
    });
    sendJSON(res, 200, { vp, holderPublicKey: holder.publicKey, nonce, aud, iat, exp, vc, issuerPublicKey });
  });
}
