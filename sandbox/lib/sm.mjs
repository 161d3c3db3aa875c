// Thin layer over sm-crypto fixing the forms every party exchanges: public-key text,
// SM2 signatures (default user ID, DER), SM3 digests and strict Base64url.

import { randomBytes } from 'node:crypto';

import smCrypto from 'sm-crypto';

const { sm2, sm3 } = smCrypto;

export const DEFAULT_USER_ID = '1234567812345678';

// Field prime of the SM2 curve; sm-crypto does not reject coordinates at or above it.
const P = BigInt('0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF');

const SIGN_OPTIONS = Object.freeze({ der: true, hash: true, userId: DEFAULT_USER_ID });

/** A fresh key pair: private key as 64 hex digits, public key as 130-character text. */
export function generateKeyPair() {
  const { privateKey, publicKey } = sm2.generateKeyPairHex();
  return { privateKey, publicKey: publicKey.toLowerCase() };
}

export function publicKeyOf(privateKey) {
  return sm2.getPublicKeyFromPrivateKey(privateKey).toLowerCase();
}

/**
 * The 130-character lowercase text of a public key given as 128 or 130 hex digits of
 * either case, or null when it is not a point on the curve.
 */
export function normalizePublicKey(text) {
  if (typeof text !== 'string') return null;
  let hex = text.toLowerCase();
  if (/^[0-9a-f]{128}$/.test(hex)) hex = `04${hex}`;
  if (!/^04[0-9a-f]{128}$/.test(hex)) return null;
  const x = BigInt(`0x${hex.slice(2, 66)}`);
  const y = BigInt(`0x${hex.slice(66)}`);
  if (x >= P || y >= P || !sm2.verifyPublicKey(hex)) return null;
  return hex;
}

/** SM2 signature over the UTF-8 bytes of a text, as DER bytes. */
export function sign(message, privateKey) {
  return Buffer.from(sm2.doSignature(message, privateKey, SIGN_OPTIONS), 'hex');
}

/** Whether DER signature bytes verify over a text; any malformed input answers false. */
export function verify(message, signature, publicKey) {
  const key = normalizePublicKey(publicKey);
  if (key === null || !Buffer.isBuffer(signature) || signature.length === 0) return false;
  try {
    return sm2.doVerifySignature(message, signature.toString('hex'), key, SIGN_OPTIONS);
  } catch {
    return false;
  }
}

/** SM3 of a text's UTF-8 bytes or of a byte buffer. */
export function sm3Digest(data) {
  const input = typeof data === 'string' ? data : Array.from(data);
  return Buffer.from(sm3(input), 'hex');
}

/** Digest of a disclosure: SM3 over its Base64url text exactly as transmitted. */
export function disclosureDigest(disclosureText) {
  return b64uEncode(sm3Digest(disclosureText));
}

export function b64uEncode(data) {
  return Buffer.from(data).toString('base64url');
}

/** Strict Base64url without padding; Buffer alone would skip foreign characters. */
export function b64uDecode(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    throw new Error('invalid base64url');
  }
  return Buffer.from(text, 'base64url');
}

/** 16 random bytes as Base64url: the salt of a disclosure. */
export function randomSalt() {
  return b64uEncode(randomBytes(16));
}
