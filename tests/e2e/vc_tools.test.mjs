// vc_info, vc_raw and vp_parse end to end: the credential the sandbox issuer
// made for a linked agent, and presentations built here and by another agent,
// shown field by field through the official MCP client.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { VC_PREFIX } from '../../sandbox/vp-verifier.mjs';
import { startClient, startSandbox } from './lib/harness.mjs';
import { DEFAULT_APPROVAL, fails, ok, startLinkedClient } from './lib/linked_agent.mjs';

const fromB64u = (text) => JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
const sorted = (obj) => Object.keys(obj).every((k, i, keys) => i === 0 || keys[i - 1] < k);

const CLAIM_DESCRIPTIONS = {
  '@context': 'W3C 凭证上下文声明',
  type: '凭证类型，VerifiableCredential 表示可验证凭证',
  issuer: '签发者 DID 标识，指向 澜序数字凭证公共服务平台 Issuer',
  id: 'VC 唯一标识符（URI），用于吊销查询',
  validFrom: 'VC 生效时间（ISO8601）',
  validUntil: 'VC 过期时间（ISO8601）',
  credentialSubject: '智能体，含智能体的公钥标识、名称和类型',
  credentialStatus: '吊销状态信息',
  credentialSchema: '凭证 Schema 引用',
  _sd_alg: '选择性披露摘要算法（sha-256 或 SM3）',
};

let sandbox;
let agent;
let pending; // an agent of another server, whose link is started but never approved

before(async () => {
  sandbox = await startSandbox();
  agent = await startLinkedClient(sandbox, { agentId: 'e2e-vc' });
  pending = await startClient({ agentId: 'e2e-vc-pending', args: ['--log-level', 'debug'] });
});

after(async () => {
  await agent?.close();
  await pending?.close();
  await sandbox?.stop();
});

/** The issuer's credential of the linked agent, split into its parts. */
function credentialParts() {
  const [jws, ...disclosures] = agent.vc.split('~');
  const [header, payload, signature] = jws.split('.');
  return { header: fromB64u(header), payload: fromB64u(payload), signature, disclosures };
}

describe('vc_info', () => {
  test('describes every member of the stored credential and each disclosure', async () => {
    const { payload, disclosures } = credentialParts();
    const r = await ok(agent.client, 'vc_info');
    assert.ok(sorted(r) && sorted(r.claims), 'map members come out sorted');
    assert.equal(r.vc_format, 'SD-JWT (IETF Selective Disclosure JWT)');
    assert.equal(r.vc_id, agent.vcId);
    assert.equal(r.issuer, payload.issuer);
    assert.deepEqual(r.jwt_header, {
      alg: 'SM2', alg_desc: '签名算法，SM2 表示使用国密 SM2 ASN.1 DER 签名',
      typ: 'vc+sd-jwt', typ_desc: 'JWT 类型，vc+sd-jwt 表示 SD-JWT 格式的可验证凭证',
    });
    const expectedClaims = {};
    for (const [name, desc] of Object.entries(CLAIM_DESCRIPTIONS)) {
      assert.ok(name in payload, `the sandbox credential has ${name}`);
      expectedClaims[name] = payload[name];
      expectedClaims[`${name}_desc`] = desc;
    }
    // No top-level "_sd" or "linkedPerson" in this payload, so none is shown.
    assert.deepEqual(r.claims, expectedClaims);

    assert.equal(r.disclosures.length, disclosures.length);
    const byName = Object.fromEntries(r.disclosures.map((d) => [d.claim_name, d]));
    assert.equal(byName.linkedPerson.claim_value, DEFAULT_APPROVAL.linkedPerson);
    assert.equal(byName.linkedPerson.desc, `linkedPerson: ${DEFAULT_APPROVAL.linkedPerson}`);
    assert.equal(byName.agent_pubkey.desc, `agent_pubkey: ${agent.pubkey}`);
    for (const d of r.disclosures) assert.match(d.salt, /^[A-Za-z0-9_-]{22}$/);
    assert.match(r.disclosures_desc, /selective disclosure/);
  });
});

describe('vc_raw', () => {
  test('returns the credential text and its decoded parts', async () => {
    const { header, payload, signature, disclosures } = credentialParts();
    const r = await ok(agent.client, 'vc_raw');
    assert.deepEqual(Object.keys(r), ['disclosures', 'header', 'payload', 'raw_sd_jwt', 'signature', 'vc_format']);
    assert.equal(r.vc_format, 'SD-JWT');
    assert.equal(r.raw_sd_jwt, agent.vc);
    assert.deepEqual(r.header, header);
    assert.deepEqual(r.payload, payload);
    assert.equal(r.signature, signature);
    assert.deepEqual(r.disclosures.map((d) => d.raw), disclosures);
    for (const d of r.disclosures) {
      const [salt, name, value] = fromB64u(d.raw);
      assert.deepEqual(d, { salt, claim_name: name, claim_value: value, raw: d.raw });
    }
  });
});

describe('vp_parse', () => {
  test("shows this agent's own presentation", async () => {
    const { vp_sd_jwt: vp } = await ok(agent.client, 'identity_vp', { aud: 'vp-parse-audience' });
    const jwsPayload = fromB64u(vp.split('~')[0].split('.')[1]);
    const r = await ok(agent.client, 'vp_parse', { vp_sd_jwt: vp });
    assert.deepEqual(Object.keys(r),
      ['disclosures', 'disclosures_desc', 'vp_jwt_header', 'vp_payload', 'vp_sd_jwt_desc']);
    assert.deepEqual(r.vp_jwt_header, {
      alg: 'SM2', alg_desc: '签名算法，SM2 表示使用国密 SM2 ASN.1 DER 签名',
      kid: agent.pubkey, kid_desc: '密钥标识，通常为 Holder 的公钥 hex',
      typ: 'vp+sd-jwt', typ_desc: 'JWT 类型，vp+sd-jwt 表示 SD-JWT 格式的可验证证明',
    });
    assert.equal(r.vp_payload.aud, 'vp-parse-audience');
    assert.equal(r.vp_payload.nonce, jwsPayload.nonce);
    assert.equal(r.vp_payload.exp, jwsPayload.exp);
    assert.equal(r.vp_payload.type_desc, '凭证类型，VerifiablePresentation 表示可验证证明');
    assert.equal('holder' in r.vp_payload, false);

    assert.equal(r.disclosures.length, 1);
    const [d] = r.disclosures;
    assert.equal(d.claim_name, 'id');
    assert.ok(d.claim_value.startsWith(VC_PREFIX));
    assert.equal(d.claim_desc, `披露字段：id = ${d.claim_value}`);
    assert.equal(d.raw, vp.split('~')[1]);
  });

  test("shows another agent's presentation and needs no agent of its own", async () => {
    const built = await sandbox.control('POST', '/_control/vp/build', { aud: 'elsewhere', nonce: 'nonce-parse' });
    const r = await ok(pending.client, 'vp_parse', { vp_sd_jwt: built.vp });
    assert.equal(r.vp_jwt_header.kid, built.holderPublicKey);
    assert.deepEqual([r.vp_payload.aud, r.vp_payload.nonce, r.vp_payload.iat, r.vp_payload.exp],
      [built.aud, built.nonce, built.iat, built.exp]);
    assert.equal(r.disclosures[0].claim_value, VC_PREFIX + built.vc.split('~').slice(0, 4).join('~'));

    const bare = await ok(pending.client, 'vp_parse', { vp_sd_jwt: built.vp.split('~')[0] });
    assert.equal('disclosures' in bare, false);
    assert.equal(await fails(pending.client, 'vp_parse', { vp_sd_jwt: 'no-dots-here' }),
      'invalid VP JWT: expected 3 parts (header.payload.signature)');
    assert.equal(await fails(pending.client, 'vp_parse', { vp_sd_jwt: '' }), 'vp_sd_jwt is required');
  });
});

describe('an agent that is not linked', () => {
  test('vc_info and vc_raw are refused while the link is pending', async () => {
    await ok(pending.client, 'identity_link');
    for (const tool of ['vc_info', 'vc_raw']) {
      assert.equal(await fails(pending.client, tool), 'state conflict: current state is pending, tool not available');
    }
  });
});

describe('the debug log', () => {
  test('never shows the decrypted credential', () => {
    const log = agent.stderr.text;
    assert.match(log, /\[DEBUG\] /, 'the run was logged at debug level');
    // A presentation carries the issuer's JWS and the chosen disclosures, so only
    // the whole text and the never-presented linkedPerson disclosure are secret here.
    const linked = credentialParts().disclosures.find((d) => fromB64u(d)[1] === 'linkedPerson');
    for (const secret of [agent.vc, linked]) {
      assert.equal(log.includes(secret), false, `log shows ${secret.slice(0, 40)}…`);
    }
  });
});
