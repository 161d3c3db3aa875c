// The phone mini-program's two pages, as plain HTML: the apply page shows the
// fingerprint it computes itself from the scanned key and approves or rejects the bind;
// the revoke page confirms a credential's revocation. Buttons call the relay's control API.

import { sendText } from './lib/http.mjs';
import { normalizePublicKey, sm3Digest } from './lib/sm.mjs';

export const APPLY_PAGE = '/pages/apply/agentvc';
export const REVOKE_PAGE = '/pages/revoke/agentvc';

/** Three groups of four uppercase hex digits of SM3 over the public-key text. */
export function fingerprint(publicKeyText) {
  const hex = sm3Digest(publicKeyText).toString('hex').toUpperCase();
  return `${hex.slice(0, 4)}-${hex.slice(4, 8)}-${hex.slice(8, 12)}`;
}

export function escapeHtml(value) {
  return String(value).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

/**
 * The scanned fields: "fields" as a JSON object (the QR form), else "fields" as query
 * pairs, else plain query parameters.
 */
export function readFields(query) {
  const raw = query.get('fields');
  if (raw !== null) {
    try {
      const parsed = JSON.parse(raw);
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) return parsed;
    } catch { /* not JSON: query pairs below */ }
    return Object.fromEntries(new URLSearchParams(raw));
  }
  return Object.fromEntries(query);
}

function page(title, body) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title></head>
<body><h1>${escapeHtml(title)}</h1>
${body}
<p id="result"></p>
<script>
async function send(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  document.getElementById('result').textContent = r.ok ? 'done' : 'failed: ' + (await r.text());
}
// Not named "value": inside an inline onclick the button's own value property would shadow it.
function fieldValue(id) { return document.getElementById(id).value; }
</script>
</body></html>
`;
}

/** Renders a page, or an error page (HTTP 400) when the key text is missing or invalid. */
function render(res, title, fields, body) {
  const key = normalizePublicKey(fields.agent_pubkey);
  if (key === null || typeof fields.agent_pubkey !== 'string' || fields.agent_pubkey.length !== 130) {
    return sendText(res, 400, page(title, '<p class="error">invalid agent_pubkey</p>'), 'text/html; charset=utf-8');
  }
  return sendText(res, 200, page(title, body(key)), 'text/html; charset=utf-8');
}

export function registerMiniProgram(router) {
  router.get(APPLY_PAGE, ({ res, query }) => {
    const fields = readFields(query);
    // JSON.stringify makes the nonce a script string; the escape keeps it inert in the attribute.
    const nonce = escapeHtml(JSON.stringify(String(fields.nonce ?? '')));
    render(res, '实名关联申请', fields, (key) => `
<p>公钥指纹 <strong id="fingerprint">${escapeHtml(fingerprint(key))}</strong></p>
<p>nonce <code id="nonce">${escapeHtml(fields.nonce ?? '')}</code></p>
<form onsubmit="return false">
<label>agentName <input id="agentName" name="agentName"></label>
<label>agentDomain <input id="agentDomain" name="agentDomain"></label>
<label>linkedPerson <input id="linkedPerson" name="linkedPerson"></label>
<button id="approve" type="button" onclick="send('/_control/relay/approve', { nonce: ${nonce}, agentName: fieldValue('agentName'), agentDomain: fieldValue('agentDomain'), linkedPerson: fieldValue('linkedPerson') })">Approve</button>
<button id="reject" type="button" onclick="send('/_control/relay/reject', { nonce: ${nonce} })">Reject</button>
</form>`);
  });

  router.get(REVOKE_PAGE, ({ res, query }) => {
    const fields = readFields(query);
    const vcId = escapeHtml(JSON.stringify(String(fields.vc_id ?? '')));
    render(res, '撤销实名关联', fields, (key) => `
<p>公钥指纹 <strong id="fingerprint">${escapeHtml(fingerprint(key))}</strong></p>
<p>凭证 ID <code id="vc_id">${escapeHtml(fields.vc_id ?? '')}</code></p>
<button id="confirm" type="button" onclick="send('/_control/relay/revoke', { vcId: ${vcId} })">Confirm</button>`);
  });
}
