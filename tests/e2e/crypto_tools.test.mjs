// The crypto tools end to end, through the official MCP client against the
// sandbox: signature objects and envelopes exchanged in both directions with
// sm-crypto, an independent SM2/SM3 implementation, for a linked agent; the
// refusals of an unlinked one; and a debug log that never shows the data.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import smCrypto from 'sm-crypto';

import { fingerprint } from '../../sandbox/miniprogram.mjs';
import { startClient, startSandbox } from './lib/harness.mjs';
import { DEFAULT_APPROVAL, call, fails, ok, startLinkedClient } from './lib/linked_agent.mjs';

const { sm2, sm3 } = smCrypto;
const SIGN = { der: true, hash: true }; // sm-crypto's default user ID is the SM2 default

// Every plaintext below carries this marker, so the log check can find any of them.
const MARK = 'PLAINTEXT-7f3e';
const TEXT = `${MARK} 凭证 ✓ naïve`;
const BINARY = Buffer.concat([Buffer.from(MARK), Buffer.from([0xff, 0x00, 0xfe, 0x80, 0x01])]);
const HEX = BINARY.toString('hex');
const SIGNATURE_MEMBERS = ['algorithm', 'signer_public_key', 'data_hash', 'hash_algorithm', 'signature_value',
  'timestamp', 'time_source', 'vc_status'];

const bytesOf = (data, format) => (format === 'hex' ? Buffer.from(data, 'hex')
  : format === 'base64' ? Buffer.from(data, 'base64') : Buffer.from(data, 'utf8'));
const sm3Hex = (bytes) => sm3(Array.from(bytes));
const theirSignature = (bytes, privateKey) => Buffer.from(sm2.doSignature(Array.from(bytes), privateKey, SIGN), 'hex')
  .toString('base64');

/** A signature object as sm-crypto's side would send it. */
function theirSignatureObject(bytes, pair) {
  return {
    algorithm: 'SM2', signer_public_key: pair.publicKey, data_hash: sm3Hex(bytes), hash_algorithm: 'SM3',
    signature_value: theirSignature(bytes, pair.privateKey),
    timestamp: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    time_source: 'local', vc_status: 'linked',
  };
}

/** An envelope built by sm-crypto: C1 ‖ C3 ‖ C2 with "04" before C1, signed over its Base64 text. */
function theirEnvelope(bytes, receiverPublicKey, sender, { signer = sender } = {}) {
  const c1c3c2 = `04${sm2.doEncrypt(Array.from(bytes), receiverPublicKey, 1)}`;
  const encrypted = Buffer.from(c1c3c2, 'hex').toString('base64');
  const textBytes = Buffer.from(encrypted);
  return JSON.stringify({
    algorithm: 'SM2', encrypted_data: encrypted, sender_public_key: sender.publicKey,
    sender_signature: { ...theirSignatureObject(textBytes, signer), vc_status: '' }, vc_status: 'linked',
  });
}

let sandbox;
let agent;
let fresh; // an unlinked agent on a server of its own
const them = sm2.generateKeyPairHex();
const stranger = sm2.generateKeyPairHex();

before(async () => {
  sandbox = await startSandbox();
  agent = await startLinkedClient(sandbox, { agentId: 'e2e-crypto' });
});

after(async () => {
  await agent?.close();
  await sandbox?.stop();
});

describe('key_info', () => {
  test('shows the linked key, its fingerprint and the agent name, members sorted', async () => {
    const r = await call(agent.client, 'key_info');
    assert.equal(r.isError, false, r.text);
    assert.deepEqual(Object.keys(r.json),
      ['agent_name', 'algorithm', 'fingerprint', 'fingerprint_desc', 'pubkey', 'pubkey_desc']);
    assert.equal(r.json.pubkey, agent.pubkey);
    assert.equal(r.json.fingerprint, fingerprint(agent.pubkey));
    assert.equal(r.json.agent_name, DEFAULT_APPROVAL.agentName);
    assert.equal(r.json.algorithm, 'SM2 (sm2p256v1)');
  });
});

describe('crypto_sign', () => {
  const cases = [
    { name: 'raw text', data: TEXT },
    { name: 'hex, mixed case', data: HEX.slice(0, 8).toUpperCase() + HEX.slice(8), format: 'hex' },
    { name: 'padded base64', data: BINARY.toString('base64'), format: 'base64' },
    { name: 'unpadded base64', data: BINARY.toString('base64').replace(/=+$/, ''), format: 'base64' },
  ];
  for (const c of cases) {
    test(`its signature object verifies in sm-crypto: ${c.name}`, async () => {
      const args = c.format ? { data: c.data, data_format: c.format } : { data: c.data };
      const r = await call(agent.client, 'crypto_sign', args);
      assert.equal(r.isError, false, r.text);
      const s = r.json;
      assert.deepEqual(Object.keys(s), SIGNATURE_MEMBERS);
      const bytes = c.format === 'base64' ? BINARY : bytesOf(c.data, c.format);
      assert.equal(s.algorithm, 'SM2');
      assert.equal(s.signer_public_key, agent.pubkey);
      assert.equal(s.data_hash, sm3Hex(bytes));
      assert.equal(s.hash_algorithm, 'SM3');
      assert.match(s.timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/);
      assert.equal(s.time_source, 'local');
      assert.equal(s.vc_status, 'linked');
      const der = Buffer.from(s.signature_value, 'base64').toString('hex');
      assert.ok(sm2.doVerifySignature(Array.from(bytes), der, s.signer_public_key, SIGN));
      assert.equal(sm2.doVerifySignature([...bytes, 0], der, s.signer_public_key, SIGN), false);
    });
  }

  test('refuses data it cannot decode, naming the problem', async () => {
    const refusals = [
      [{ data: 'abc', data_format: 'HEX' }, 'unsupported data_format: HEX (valid: raw, base64, hex)'],
      [{ data: 'abc', data_format: 'hex' }, /^invalid hex: /],
      [{ data: 'YW-j', data_format: 'base64' }, /^invalid base64: /],
    ];
    for (const [args, expected] of refusals) {
      const message = await fails(agent.client, 'crypto_sign', args);
      if (expected instanceof RegExp) assert.match(message, expected);
      else assert.equal(message, expected);
    }
  });
});

describe('crypto_verify', () => {
  const bytes = Buffer.from(TEXT);
  const signed = theirSignatureObject(bytes, them);
  const cases = [
    { name: 'their signature with their key', object: signed, key: them.publicKey, verified: true },
    { name: 'their key given in upper case', object: signed, key: them.publicKey.toUpperCase(), verified: true },
    { name: 'another key', object: signed, key: stranger.publicKey, verified: false },
    { name: 'other data', object: signed, key: them.publicKey, data: `${TEXT}!`, verified: false, mismatch: true },
    { name: 'hash in upper case', object: { ...signed, data_hash: signed.data_hash.toUpperCase() }, key: them.publicKey,
      verified: false, mismatch: true },
    // The object's own signer_public_key never picks the key.
    { name: 'signer member naming the signer, no key given', object: signed, verified: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const args = { signature_object: c.object, original_data: c.data ?? TEXT };
      if (c.key) args.public_key = c.key;
      const r = await ok(agent.client, 'crypto_verify', args);
      const expected = { signer_public_key: c.key ?? agent.pubkey, verified: c.verified };
      if (c.mismatch) expected.reason = 'data hash mismatch: the original_data does not match the signed data';
      assert.deepEqual(r, expected);
      assert.deepEqual(Object.keys(r), Object.keys(r).sort());
    });
  }

  test('own signature with the own key, the data in another form', async () => {
    const s = await ok(agent.client, 'crypto_sign', { data: BINARY.toString('base64'), data_format: 'base64' });
    const r = await ok(agent.client, 'crypto_verify', {
      signature_object: s, original_data: BINARY.toString('hex'), data_format: 'hex',
    });
    assert.deepEqual(r, { signer_public_key: agent.pubkey, verified: true });
  });

  test('refusals: bad key, bad signature encoding, incomplete object', async () => {
    assert.match(await fails(agent.client, 'crypto_verify', {
      signature_object: signed, original_data: TEXT, public_key: '04abc',
    }), /^invalid public_key: /);
    assert.match(await fails(agent.client, 'crypto_verify', {
      signature_object: { ...signed, signature_value: '!!!' }, original_data: TEXT, public_key: them.publicKey,
    }), /^invalid signature_value: /);
    const { vc_status: _, ...incomplete } = signed;
    const r = await call(agent.client, 'crypto_verify', { signature_object: incomplete, original_data: TEXT });
    assert.equal(r.isError, true);
    assert.match(r.text, /^validating "arguments": /);
  });
});

describe('crypto_encrypt and crypto_decrypt', () => {
  test('an envelope to their key decrypts in sm-crypto; its sender signature verifies there', async () => {
    const env = await ok(agent.client, 'crypto_encrypt', {
      data: BINARY.toString('hex'), data_format: 'hex', receiver_public_key: them.publicKey,
    });
    assert.deepEqual(Object.keys(env),
      ['algorithm', 'encrypted_data', 'sender_public_key', 'sender_signature', 'vc_status']);
    assert.deepEqual(Object.keys(env.sender_signature), SIGNATURE_MEMBERS);
    assert.equal(env.algorithm, 'SM2');
    assert.equal(env.sender_public_key, agent.pubkey);
    assert.equal(env.vc_status, 'linked');
    assert.equal(env.sender_signature.vc_status, '');
    assert.equal(env.sender_signature.signer_public_key, agent.pubkey);

    const ct = Buffer.from(env.encrypted_data, 'base64').toString('hex');
    assert.ok(ct.startsWith('04'));
    const pt = sm2.doDecrypt(ct.slice(2), them.privateKey, 1, { output: 'array' });
    assert.deepEqual(Buffer.from(pt), BINARY);

    const signedText = Array.from(Buffer.from(env.encrypted_data));
    assert.equal(env.sender_signature.data_hash, sm3(signedText));
    const der = Buffer.from(env.sender_signature.signature_value, 'base64').toString('hex');
    assert.ok(sm2.doVerifySignature(signedText, der, agent.pubkey, SIGN));
  });

  test('their envelope decrypts here with the sender verified', async () => {
    const envelope = theirEnvelope(Buffer.from(TEXT), agent.pubkey, them);
    const r = await ok(agent.client, 'crypto_decrypt', { encrypted_envelope: envelope });
    assert.deepEqual(r, {
      data: TEXT, data_format: 'raw', sender_public_key: them.publicKey, sender_verified: true, vc_status: 'linked',
    });
  });

  test('their envelope signed by someone else still decrypts, sender unverified', async () => {
    const envelope = theirEnvelope(BINARY, agent.pubkey, them, { signer: stranger });
    const r = await ok(agent.client, 'crypto_decrypt', { encrypted_envelope: envelope, output_format: 'hex' });
    assert.equal(r.data, BINARY.toString('hex'));
    assert.equal(r.sender_verified, false);
  });

  test('an envelope without a sender decrypts, sender unverified and empty', async () => {
    const env = JSON.parse(theirEnvelope(Buffer.from(TEXT), agent.pubkey, them));
    const r = await ok(agent.client, 'crypto_decrypt', {
      encrypted_envelope: JSON.stringify({ encrypted_data: env.encrypted_data }),
    });
    assert.equal(r.data, TEXT);
    assert.equal(r.sender_public_key, '');
    assert.equal(r.sender_verified, false);
  });

  // Encrypt to self, then decrypt in each output format.
  const payloads = [
    { name: 'text', data: TEXT, bytes: Buffer.from(TEXT), auto: { data: TEXT, data_format: 'raw' } },
    { name: 'binary', data: BINARY.toString('base64'), format: 'base64', bytes: BINARY,
      auto: { data: BINARY.toString('base64'), data_format: 'base64' } },
    { name: 'empty', data: '', bytes: Buffer.alloc(0), auto: { data: '', data_format: 'raw' } },
  ];
  for (const p of payloads) {
    test(`round trip to self: ${p.name}`, async () => {
      const args = p.format ? { data: p.data, data_format: p.format } : { data: p.data };
      const env = await ok(agent.client, 'crypto_encrypt', args);
      const envelope = JSON.stringify(env);
      const expected = [
        [undefined, p.auto],
        ['base64', { data: p.bytes.toString('base64'), data_format: 'base64' }],
        ['hex', { data: p.bytes.toString('hex'), data_format: 'hex' }],
        // Raw output of bytes that are not UTF-8 arrives with U+FFFD in their place.
        ['raw', { data: p.bytes.toString('utf8'), data_format: 'raw' }],
      ];
      for (const [format, want] of expected) {
        const args = { encrypted_envelope: envelope, ...(format ? { output_format: format } : {}) };
        const r = await ok(agent.client, 'crypto_decrypt', args);
        assert.deepEqual(r, { ...want, sender_public_key: agent.pubkey, sender_verified: true, vc_status: 'linked' },
          `output_format ${format}`);
      }
    });
  }

  test('refusals of crypto_decrypt', async () => {
    const forThem = await ok(agent.client, 'crypto_encrypt', { data: TEXT, receiver_public_key: them.publicKey });
    const mine = JSON.stringify(await ok(agent.client, 'crypto_encrypt', { data: TEXT }));
    const refusals = [
      [{ encrypted_envelope: JSON.stringify(forThem) }, 'decrypt failed: sm2: decryption error'],
      [{ encrypted_envelope: mine, output_format: 'xml' }, 'unsupported output_format: xml (valid: raw, base64, hex)'],
      [{ encrypted_envelope: '{"algorithm":"SM2"}' }, 'encrypted_envelope missing encrypted_data'],
      [{ encrypted_envelope: '{"encrypted_data":"AAAA"}' }, 'decrypt failed: sm2: ciphertext too short'],
      [{ encrypted_envelope: '{"encrypted_data":"%%%"}' }, /^invalid encrypted_data: /],
      [{ encrypted_envelope: 'not json' }, /^invalid encrypted_envelope: /],
    ];
    for (const [args, expected] of refusals) {
      const message = await fails(agent.client, 'crypto_decrypt', args);
      if (expected instanceof RegExp) assert.match(message, expected);
      else assert.equal(message, expected);
    }
    assert.match(await fails(agent.client, 'crypto_encrypt', { data: TEXT, receiver_public_key: 'xyz' }),
      /^invalid receiver_public_key: /);
  });
});

describe('an unlinked agent', () => {
  before(async () => {
    fresh = await startClient({ agentId: 'e2e-crypto-unlinked', args: ['--log-level', 'debug'] });
  });
  after(async () => {
    await fresh?.close();
  });

  test('sign, encrypt and decrypt are refused by the state check; key_info has no key', async () => {
    const conflict = 'state conflict: current state is unlinked, tool not available';
    assert.equal(await fails(fresh.client, 'crypto_sign', { data: TEXT }), conflict);
    assert.equal(await fails(fresh.client, 'crypto_encrypt', { data: TEXT }), conflict);
    assert.equal(await fails(fresh.client, 'crypto_decrypt', { encrypted_envelope: '{}' }), conflict);
    assert.equal(await fails(fresh.client, 'key_info'), '密钥尚未生成，请先调用 identity_link 发起实名关联');
  });

  test('crypto_verify works with a given key and needs one otherwise', async () => {
    const signed = theirSignatureObject(Buffer.from(TEXT), them);
    const args = { signature_object: signed, original_data: TEXT, public_key: them.publicKey };
    assert.deepEqual(await ok(fresh.client, 'crypto_verify', args),
      { signer_public_key: them.publicKey, verified: true });
    assert.equal(await fails(fresh.client, 'crypto_verify', { signature_object: signed, original_data: TEXT }),
      '未关联实名身份，没有本地公钥可用，请提供 public_key 参数');
  });
});

describe('the debug log', () => {
  test('holds no plaintext, decrypted data or private key', () => {
    const log = agent.stderr.text + fresh.stderr.text;
    assert.match(log, /\[DEBUG\] crypto_encrypt ok: /, 'the run was logged at debug level');
    const secrets = [
      MARK, Buffer.from(MARK).toString('hex'), Buffer.from(TEXT).toString('base64'), BINARY.toString('base64'),
      BINARY.toString('hex'), them.privateKey, stranger.privateKey,
    ];
    for (const secret of secrets) assert.equal(log.includes(secret), false, `log shows ${secret}`);
  });
});
