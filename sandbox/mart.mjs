// The agent marketplace open API: agents register, update, delist and relist their
// product with a presentation of their credential; anyone searches and reads products.
//
// Every answer is HTTP 200 with {"code", "message", "data"}; the message code
// MSG_00_0000 is success, the others are the marketplace's refusals (MART_CODES).

import { randomUUID } from 'node:crypto';

import { ISSUERS } from './issuer.mjs';
import { parseJSONBody, sendJSON } from './lib/http.mjs';
import { normalizePublicKey } from './lib/sm.mjs';
import { verifyPresentation } from './vp-verifier.mjs';

export const MART_PREFIX = '/api/v1/openapi';
export const MART_AUDIENCE = 'ra-devu';

export const MART_CODES = Object.freeze({
  OK: 'MSG_00_0000',
  PARAMS_INCOMPLETE: 'MSG_01_0001',
  VP_INVALID: 'MSG_01_0002',
  ISSUER_NOT_FOUND: 'MSG_01_0003',
  SENSITIVE: 'MSG_01_0004',
  PRODUCT_NOT_FOUND: 'MSG_01_0005',
  KEY_MISMATCH: 'MSG_01_0006',
  NOT_ON_SALE: 'MSG_01_0007',
  LIST_NOT_ALLOWED: 'MSG_02_0005',
  DELIST_NOT_ALLOWED: 'MSG_02_0006',
});

export const PRODUCT_TYPE = Object.freeze({ AGENT: 1, MCP: 2 });
export const STATUS = Object.freeze({ LISTED: 3, DELISTED: 4 });
// Names or descriptions holding one of these are refused as sensitive.
export const SENSITIVE_WORDS = Object.freeze(['sensitive-word', '违禁']);

const code32 = () => randomUUID().replaceAll('-', '');

class Refusal extends Error {}
const refuse = (code) => { throw new Refusal(code); };

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v : '');
const int = (v) => (Number.isInteger(v) ? v : 0);

function seedProducts() {
  const code = `mcp_${code32()}`;
  return new Map([[code, {
    productCode: code, name: 'sandbox-weather-mcp', remark: 'Weather forecasts as MCP tools',
    tags: 'weather,forecast', category: 1, type: PRODUCT_TYPE.MCP, verified: 1,
    apiUrl: 'http://127.0.0.1:18080/mcp/weather', websiteUrl: 'https://weather.sandbox.invalid',
    endpointHidden: 0, createdTime: Date.now(), status: STATUS.LISTED, ownerPubkey: '',
    detail: {
      tools: [{
        tool_name: 'get_forecast', tool_desc: 'Forecast for a city',
        input_schema: '{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}',
        output_schema: '{"type":"object"}', annotations: '{"readOnlyHint":true}',
      }],
    },
  }]]);
}

/** Checks a VpCredential; answers the holder's key text or refuses. */
export function checkVpCredential(vc) {
  if (!isObject(vc)) refuse(MART_CODES.VP_INVALID);
  const { vpJwt, agentPubkey, issuerPubkey, expectedNonce } = vc;
  if (![vpJwt, agentPubkey, expectedNonce].every((v) => typeof v === 'string' && v !== '')) refuse(MART_CODES.VP_INVALID);
  const issuerKey = normalizePublicKey(issuerPubkey);
  if (!issuerKey || !ISSUERS.some((e) => e.publicKey === issuerKey)) refuse(MART_CODES.ISSUER_NOT_FOUND);
  const r = verifyPresentation(vpJwt, {
    holderPublicKey: agentPubkey, issuerPublicKey: issuerKey, expectedNonce, expectedAud: MART_AUDIENCE,
  });
  if (!r.ok) refuse(MART_CODES.VP_INVALID);
  return r.holder;
}

// Optional listing members an agent may set, with their readers.
const AGENT_FIELDS = {
  remark: text, tags: text, category: int, apiUrl: text, downloadUrl: text, websiteUrl: text,
  agentCardUrl: text, endpointHidden: int,
};

function applyAgentFields(product, req) {
  for (const [name, read] of Object.entries(AGENT_FIELDS)) if (req[name] !== undefined) product[name] = read(req[name]);
  if (Array.isArray(req.skills)) {
    product.detail.skills = req.skills.filter(isObject).map((s) => ({ skill_name: text(s.skill_name), skill_desc: text(s.skill_desc) }));
  }
  if (isObject(req.agentCard)) product.detail.agentCard = req.agentCard;
  if ([product.name, product.remark].some((t) => SENSITIVE_WORDS.some((w) => t.includes(w)))) refuse(MART_CODES.SENSITIVE);
}

/** The public view of a product: optional members left out when empty, hidden endpoints hidden. */
function publicView(p, members) {
  const out = {};
  for (const name of members) {
    const v = p[name];
    if (name === 'apiUrl' && p.endpointHidden === 1) continue;
    if (v === undefined || v === '' || (name === 'detail' && Object.keys(v).length === 0)) continue;
    out[name] = v;
  }
  return out;
}
const SEARCH_MEMBERS = ['name', 'remark', 'productCode', 'tags', 'category', 'type', 'verified', 'apiUrl'];
const DETAIL_MEMBERS = [
  'productCode', 'name', 'remark', 'tags', 'category', 'type', 'verified', 'downloadUrl', 'websiteUrl',
  'apiUrl', 'agentCardUrl', 'endpointHidden', 'createdTime', 'detail',
];

export function registerMart(router, state) {
  const mart = state.slice('mart', () => ({ products: seedProducts() }));

  /** Routes one operation: body parsing, refusals and the envelope. */
  function route(path, operation) {
    router.post(`${MART_PREFIX}${path}`, ({ res, body, params }) => {
      let req;
      try {
        req = parseJSONBody(body);
      } catch {
        req = null;
      }
      try {
        if (!isObject(req)) refuse(MART_CODES.PARAMS_INCOMPLETE);
        const data = operation(req, params, mart.get());
        sendJSON(res, 200, { code: 200, message: MART_CODES.OK, data: data ?? null });
      } catch (err) {
        if (!(err instanceof Refusal)) throw err;
        sendJSON(res, 200, { code: 400, message: err.message, data: null });
      }
    });
  }

  /** The agent product a code names, proven to belong to the presenting key. */
  function ownedProduct(req, params, m) {
    const product = m.products.get(params.code);
    if (!product || product.type !== PRODUCT_TYPE.AGENT) refuse(MART_CODES.PRODUCT_NOT_FOUND);
    const holder = checkVpCredential(req.vpCredential);
    if (holder !== product.ownerPubkey) refuse(MART_CODES.KEY_MISMATCH);
    return product;
  }

  route('/agents/register', (req, _params, m) => {
    const holder = checkVpCredential(req.vpCredential);
    if (typeof req.name !== 'string' || req.name.trim() === '' || typeof req.remark !== 'string' || req.remark.trim() === '') {
      refuse(MART_CODES.PARAMS_INCOMPLETE);
    }
    const productCode = `agent_${code32()}`;
    const product = {
      productCode, name: req.name, remark: '', tags: '', category: 0, type: PRODUCT_TYPE.AGENT, verified: 1,
      apiUrl: '', downloadUrl: '', websiteUrl: '', agentCardUrl: '', endpointHidden: 0,
      createdTime: Date.now(), status: STATUS.LISTED, ownerPubkey: holder, detail: {},
    };
    applyAgentFields(product, req);
    m.products.set(productCode, product);
    return { productCode };
  });

  route('/agents/:code/update', (req, params, m) => {
    const product = ownedProduct(req, params, m);
    const next = structuredClone(product);
    applyAgentFields(next, req);
    m.products.set(product.productCode, next);
  });

  route('/agents/:code/delist', (req, params, m) => {
    const product = ownedProduct(req, params, m);
    if (product.status !== STATUS.LISTED) refuse(MART_CODES.DELIST_NOT_ALLOWED);
    product.status = STATUS.DELISTED;
  });

  route('/agents/:code/list', (req, params, m) => {
    const product = ownedProduct(req, params, m);
    if (product.status !== STATUS.DELISTED) refuse(MART_CODES.LIST_NOT_ALLOWED);
    product.status = STATUS.LISTED;
  });

  route('/products/search', (req, _params, m) => {
    const filter = isObject(req.data) ? req.data : {};
    const page = isObject(req.page) ? req.page : {};
    const pageNo = page.pageNo ?? 1;
    const pageSize = page.pageSize ?? 10;
    if (!Number.isInteger(pageNo) || pageNo < 1 || !Number.isInteger(pageSize) || pageSize < 1 || pageSize > 100) {
      refuse(MART_CODES.PARAMS_INCOMPLETE);
    }
    const keyword = text(filter.keyword).toLowerCase();
    const found = [...m.products.values()].reverse().filter((p) => p.status === STATUS.LISTED
      && (!filter.type || p.type === filter.type)
      && (filter.verified === undefined || filter.verified === null || p.verified === filter.verified)
      && (keyword === '' || [p.name, p.remark, p.tags].some((t) => t.toLowerCase().includes(keyword))));
    const list = found.slice((pageNo - 1) * pageSize, pageNo * pageSize).map((p) => publicView(p, SEARCH_MEMBERS));
    return { list, total: found.length, current: pageNo, size: pageSize };
  });

  route('/products/:code/detail', (req, params, m) => {
    if (req.vpCredential !== undefined) checkVpCredential(req.vpCredential);
    const product = m.products.get(params.code);
    if (!product || product.status !== STATUS.LISTED) refuse(MART_CODES.NOT_ON_SALE);
    return publicView(product, DETAIL_MEMBERS);
  });

  router.get('/_control/products', ({ res }) => sendJSON(res, 200, [...mart.get().products.values()]));
}
