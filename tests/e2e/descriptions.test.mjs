// What the model reads: the published tool list (names, order, descriptions, input
// schemas) and the "usage-guide" prompt, seen through the official MCP client.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startClient } from './lib/harness.mjs';

const TOOL_ORDER = [
  'identity_link', 'identity_status', 'identity_vp', 'identity_verify_vp', 'identity_revoke',
  'key_info', 'vp_parse', 'vc_info', 'vc_raw',
  'crypto_sign', 'crypto_verify', 'crypto_encrypt', 'crypto_decrypt',
  'system_update',
  'agents_register', 'agents_update', 'agents_delist', 'agents_relist', 'agents_list',
  'product_search', 'product_detail',
];

// ---------------------------------------------------------------- exact descriptions

const PRODUCT_CODE_LINE = '- product_code (string, 必填): 注册时返回的商品编码（agent_{32位UUID}，38字符）';

const EXACT = {
  identity_vp:
    '生成可验证证明（VP）。VP 基于零知识证明技术，向指定接收方证明你的实名身份，但不会泄露你的个人明文信息（姓名、证件号等）。展示 VP 中的必要字段以及VP的SD JWT格式的完整内容。VP 每次现场生成，默认 5 分钟有效，不缓存。适用于对接其他智能体、注册 DU di等需要身份验证的场景。注意：持有人显示为智能体公钥。disclosed_claims 可选，指定额外披露字段（如 linkedPerson）；agent_pubkey/expirationDate/issuer 为必选字段自动包含。',
  identity_verify_vp:
    '验证另一智能体的可验证证明（VP），确认其身份真实有效。验证内容包括：VP 签名是否由 Holder 私钥签署、内嵌的实名凭证是否由可信签发机构背书、身份是否匹配。适用于收到其他智能体的对接请求或消息时，核验对方身份。',
  key_info:
    '返回当前智能体存储的 SM2 密钥对的公钥内容及相关说明。包括公钥 hex、公钥指纹和算法信息。需在密钥已生成的状态下调用（PENDING 或 LINKED）。',
  vp_parse:
    '解析 SD-JWT 格式的可验证证明（VP），返回 VP 中所有可读字段及其含义说明。 仅做解析，不验证签名。输入 vp_sd_jwt 为完整的 VP SD-JWT 字符串。',
  vc_info:
    '返回本地存储的可验证凭证（VC）的完整内容，包含所有字段及其说明，要完整的展示公钥/标识/ID等信息，不要截断。需在已实名关联（linked）状态下调用。描述中的凭证主体全部替换为智能体，关联个人DID替换为实名关联DID。',
  vc_raw:
    '返回本地存储的可验证凭证（VC）的原始内容。包含解密后的 SD-JWT 原文（raw_sd_jwt）和按 JWT 结构解析后的 header、payload、signature、disclosures。需在已实名关联（linked）状态下调用。',
  crypto_sign:
    '使用当前智能体的 SM2 私钥对数据进行数字签名。签名过程：根据 data_format 解码输入数据 → SM2 签名（ASN.1 DER 格式，内部按 SM2 标准计算 SM3(Za || data)）→ 输出结构化签名对象，其中的 data_hash 字段为 SM3(data) 供验签方完整性校验。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式：仅含 0-9a-fA-F 推断为 hex，含 +/= 等 base64 特征字符推断为 base64，其余为 raw。',
  crypto_verify:
    '验证数字签名。验签过程：根据 data_format 解码原始数据 → SM3 哈希比对 data_hash（完整性校验）→ SM2 验签（ASN.1 DER 格式）。public_key 参数可选，不提供时使用当前智能体的公钥验签。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式。原始数据 original_data 应与签名时传入的 data 一致。',
  crypto_encrypt:
    '使用 SM2 公钥加密数据。加密过程：根据 data_format 解码输入数据 → SM2 加密 → 使用发送方私钥对密文签名 → 输出加密信封。receiver_public_key 参数可选，不提供时使用当前智能体的公钥（自加密）。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式。',
  crypto_decrypt:
    '使用当前智能体的 SM2 私钥解密数据。解密过程：验证发送方签名 → SM2 解密 → 返回明文数据。默认自动检测：文本（合法 UTF-8）直接返回原文（data_format=raw），二进制返回 base64；可用 output_format 强制指定 raw/base64/hex。接收 crypto_encrypt 的完整 JSON 输出作为 encrypted_envelope。解密结果仅通过 MCP 返回，不记录到日志。',
  system_update:
    '检查 MCP Server 是否有新版本可用。从发布站点获取最新版本信息并与当前版本比较。如有新版本，请主动告知用户，并帮助用户执行 npm update norvalith 或 npm i norvalith@latest 完成升级。无需任何参数，任意状态均可使用。',
  agents_list:
    '列出本地已保存的所有已注册智能体的 product_code。注册成功后自动保存。无参数。',
  agents_delist: [
    '将已上架的智能体下架。下架后在 DU di搜索和列表中不再可见。',
    '',
    '参数约束：',
    PRODUCT_CODE_LINE,
    '',
    '需 VP 认证，且 agentPubkey 须与注册时一致。仅允许在「已上架」状态执行。',
  ].join('\n'),
  agents_relist: [
    '将已下架的智能体重新上架。上架后该 Agent 重新出现在市场搜索和列表中。',
    '',
    '参数约束：',
    PRODUCT_CODE_LINE,
    '',
    '需 VP 认证，且 agentPubkey 须与注册时一致。仅允许在「已下架」状态执行。',
  ].join('\n'),
};

// ---------------------------------------------------------------- longer descriptions

// Each longer text is described block by block (blocks are separated by one empty
// line): `exact` is the whole block, `lines` its lines, `phrases` texts that must
// appear in it in this order. `chars` is the intended length in Unicode characters.
const CATEGORIES =
  '10=对话助手 20=内容创作 30=编程开发 40=数据分析 50=搜索与知识 60=客户服务 70=自动化流程 80=通信协作 90=安全与合规 130=金融 140=多媒体 999=其他';
const QR_PHRASES = ['qr_html_path', 'fingerprint', 'qr_url 为二维码文本内容（备用）。'];

const LONG = {
  identity_link: {
    chars: 500,
    blocks: [{
      phrases: [
        'SM2',
        '微信',
        '该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。',
        '设置 force=true 可强制重新发起实名关联，旧实名关联将自动取消。',
        ...QR_PHRASES,
        '[澜序数字凭证]',
        '请勿将二维码发送给第三方。',
        'identity_status',
      ],
    }],
  },
  identity_status: {
    chars: 621,
    blocks: [{
      phrases: [
        'unlinked=未实名关联，pending=等待实名关联中，linked=已实名关联，revoked=已吊销',
        'notifications',
        'unlinked',
        '该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。',
        'identity_link',
        'pending',
        'identity_status',
        'linked',
        'DID',
        'agents_register',
        'DU di',
        'identity_revoke',
      ],
    }],
  },
  identity_revoke: {
    chars: 336,
    blocks: [{
      phrases: ['微信', 'VC', ...QR_PHRASES, '[澜序数字凭证]', '请勿将二维码发送给第三方。'],
    }],
  },
  agents_register: {
    chars: 487,
    blocks: [
      {
        phrases: [
          'DU di',
          'product_code',
          'name 取自 VC credentialSubject.agentName',
          'api_url 取自 VC credentialSubject.agentDomain',
        ],
      },
      {
        lines: [
          '参数约束：',
          '- remark (string, 必填, ≤2000字符): 功能描述',
          '- tags (string, 选填, ≤512字符): 标签，逗号分隔',
          `- category (number, 选填): 分类编号，不传默认 999（其他）。${CATEGORIES}`,
        ],
      },
      { exact: '需要当前智能体已完成实名关联（linked）。请勿在描述中包含个人信息。' },
    ],
  },
  agents_update: {
    chars: 609,
    blocks: [
      { exact: '修改已注册的智能体信息。采用部分更新策略——仅传需要修改的字段。名称不可修改。' },
      {
        lines: [
          '参数约束：',
          PRODUCT_CODE_LINE,
          '- remark (string, 选填, ≤2000字符): 功能描述',
          '- tags (string, 选填, ≤512字符): 标签，逗号分隔',
          `- category (number, 选填): 分类编号，${CATEGORIES}`,
          '- api_url (string, 选填, ≤512字符): API 端点地址，须为合法 HTTP/HTTPS URL',
          '- download_url (string, 选填, ≤512字符): 下载链接，须为合法 URL',
          '- website_url (string, 选填, ≤512字符): 官网地址，须为合法 URL',
          '- agent_card_url (string, 选填, ≤512字符): Agent Card 描述文件地址',
          '- endpoint_hidden (number, 选填): 是否隐藏端点，0=公开，1=隐藏',
        ],
      },
      { exact: '需 VP 认证，且 agentPubkey 须与注册时一致。' },
    ],
  },
  product_search: {
    chars: 368,
    blocks: [
      { exact: '搜索 DU di已上架的商品（Agent 和 MCP Server）。无鉴权，公开访问。' },
      {
        lines: [
          '参数约束：',
          '- keyword (string, 选填): 关键词，模糊匹配名称、备注和标签',
          '- type (number, 选填): 商品类型，1=Agent，2=MCP Server，-1=所有',
          '- verified (number, 选填): 实名认证状态，1=已认证，0=未认证，-1=所有',
          '- page_no (number, 选填, ≥1): 页码，默认 1',
          '- page_size (number, 选填, 1~100): 每页条数，默认 10，最大 100',
        ],
      },
      { exact: '返回：分页列表，每项含 name/remark/productCode/tags/category/type/verified。仅返回已上架(status=3)的商品。' },
    ],
  },
  product_detail: {
    chars: 333,
    blocks: [
      { exact: '查看商品的完整详情（含下载链接、官网地址、API 端点、技能/工具详情等）。' },
      { lines: ['参数约束：', '- product_code (string, 必填): 商品编码（agent_{32位UUID} 或 mcp_{32位UUID}）'] },
      // Two rule lines under the heading: agent products first, then MCP Server products.
      { lineCount: 3, phrases: ['鉴权规则：\n', 'agent_', 'VP', '（即使 endpointHidden=1）', '\n', 'mcp_'] },
      { exact: '返回完整信息含 detail 嵌套对象（skills/agentCard/tools）。' },
    ],
  },
};

/** Asserts that `phrases` occur in `text` in the given order, without overlap. */
function assertInOrder(text, phrases, what) {
  let from = 0;
  for (const p of phrases) {
    const at = text.indexOf(p, from);
    assert.ok(at >= 0, `${what}: "${p}" missing or out of order (searched from offset ${from}) in:\n${text}`);
    from = at + p.length;
  }
}

// ---------------------------------------------------------------- input schemas

const STR = { type: 'string' };
const INT = { type: 'integer' };
const closed = (properties, required) => ({
  type: 'object',
  ...(properties && { properties }),
  ...(required && { required }),
  additionalProperties: false,
});
const EMPTY = { type: 'object', additionalProperties: false };
const SIGN_OUTPUT_FIELDS = ['algorithm', 'signer_public_key', 'data_hash', 'hash_algorithm',
  'signature_value', 'timestamp', 'time_source', 'vc_status'];
const AGENT_STATUS = closed({ product_code: STR }, ['product_code']);

const SCHEMAS = {
  identity_link: closed({ force: { type: 'boolean' } }),
  identity_status: EMPTY,
  identity_vp: {
    type: 'object',
    properties: {
      aud: { type: 'string' },
      expires_in: { type: 'integer' },
      disclosed_claims: { type: ['null', 'array'], items: { type: 'string' } },
    },
    required: ['aud'],
    additionalProperties: false,
  },
  identity_verify_vp: closed(
    { vp_sd_jwt: STR, holder_public_key: STR, expected_nonce: STR, expected_aud: STR, issuer_public_key: STR },
    ['vp_sd_jwt', 'holder_public_key'],
  ),
  identity_revoke: EMPTY,
  key_info: EMPTY,
  vp_parse: closed({ vp_sd_jwt: STR }, ['vp_sd_jwt']),
  vc_info: EMPTY,
  vc_raw: EMPTY,
  crypto_sign: closed({ data: STR, data_format: STR }, ['data']),
  crypto_verify: {
    type: 'object',
    properties: {
      signature_object: {
        type: 'object',
        properties: Object.fromEntries(SIGN_OUTPUT_FIELDS.map((f) => [f, { type: 'string' }])),
        required: SIGN_OUTPUT_FIELDS,
        additionalProperties: false,
      },
      original_data: { type: 'string' },
      data_format: { type: 'string' },
      public_key: { type: 'string' },
    },
    required: ['signature_object', 'original_data'],
    additionalProperties: false,
  },
  crypto_encrypt: closed({ data: STR, data_format: STR, receiver_public_key: STR }, ['data']),
  crypto_decrypt: closed({ encrypted_envelope: STR, output_format: STR }, ['encrypted_envelope']),
  system_update: EMPTY,
  agents_register: closed({ remark: STR, tags: STR, category: INT }, ['remark']),
  agents_update: closed({
    product_code: STR, remark: STR, tags: STR, category: INT, api_url: STR,
    download_url: STR, website_url: STR, agent_card_url: STR, endpoint_hidden: INT,
  }, ['product_code']),
  agents_delist: AGENT_STATUS,
  agents_relist: AGENT_STATUS,
  agents_list: EMPTY,
  product_search: closed({ keyword: STR, type: INT, verified: INT, page_no: INT, page_size: INT }),
  product_detail: closed({ product_code: STR }, ['product_code']),
};

// ---------------------------------------------------------------- usage guide

const GUIDE_DESCRIPTION = '澜序智能体实名关联凭证 MCP Server 使用指南，指导 Agent 如何正确调用工具完成实名关联与凭证管理';
const GUIDE_RESULT_DESCRIPTION = '澜序智能体实名关联凭证 MCP Server 使用指南';
const GUIDE_BYTES = 4388;
const GUIDE_HEADINGS = ['# 角色', '# 核心流程', '# 状态处理指引', '# 工具速查', '# 重要提醒'];
// Quick-reference tables, one per sub-section: [tool, state column].
const GUIDE_TABLES = [
  [['identity_link', 'unlinked/revoked'], ['identity_status', '任意'], ['identity_vp', 'linked'],
    ['identity_verify_vp', '任意'], ['identity_revoke', 'linked']],
  [['key_info', 'pending/linked'], ['vc_info', 'linked'], ['vc_raw', 'linked'], ['vp_parse', '任意']],
  [['crypto_sign', 'linked'], ['crypto_verify', '任意'], ['crypto_encrypt', 'linked'],
    ['crypto_decrypt', 'linked'], ['system_update', '任意']],
];

/** Splits Markdown into sections keyed by their heading line, in order. */
function sections(text, prefix) {
  const out = [];
  for (const line of text.split('\n')) {
    if (line.startsWith(prefix)) out.push({ heading: line, body: [] });
    else out.at(-1)?.body.push(line);
  }
  return out;
}

/** The cells of each Markdown table row, header and separator included. */
const tableRows = (lines) => lines
  .filter((l) => l.startsWith('|'))
  .map((l) => l.split('|').slice(1, -1).map((c) => c.trim()));

// ---------------------------------------------------------------- the suite

describe('published tool descriptions and the usage-guide prompt', () => {
  let srv;
  let tools;
  let byName;
  before(async () => {
    srv = await startClient({ agentId: 'descriptions-agent' });
    ({ tools } = await srv.client.listTools());
    byName = new Map(tools.map((t) => [t.name, t]));
  });
  after(async () => { await srv?.close(); });

  const tool = (name) => {
    const t = byName.get(name);
    assert.ok(t, `${name} is not listed; listed: ${tools.map((x) => x.name).join(', ')}`);
    return t;
  };

  test('lists the 21 tools in registration order, each with only name, description and schema', () => {
    assert.deepEqual(tools.map((t) => t.name), TOOL_ORDER);
    for (const t of tools) assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name'], t.name);
  });

  test('every tool has exactly one kind of expected description', () => {
    const covered = [...Object.keys(EXACT), ...Object.keys(LONG)].sort();
    assert.deepEqual(covered, [...TOOL_ORDER].sort());
  });

  for (const [name, expected] of Object.entries(EXACT)) {
    test(`${name}: description byte for byte`, () => {
      const got = tool(name).description;
      assert.equal(got, expected);
      assert.ok(Buffer.from(got, 'utf8').equals(Buffer.from(expected, 'utf8')));
    });
  }

  for (const [name, { chars, blocks }] of Object.entries(LONG)) {
    test(`${name}: blocks, lines and quoted phrases in order, length near ${chars} characters`, () => {
      const text = tool(name).description;
      const got = text.split('\n\n');
      assert.equal(got.length, blocks.length, `${name} has ${got.length} blocks:\n${text}`);
      blocks.forEach((b, i) => {
        const block = got[i];
        const what = `${name} block ${i + 1}`;
        assert.ok(!block.startsWith('\n') && !block.endsWith('\n'), `${what}: stray line break`);
        if (b.exact !== undefined) assert.equal(block, b.exact, what);
        if (b.lines) assert.deepEqual(block.split('\n'), b.lines, what);
        if (b.phrases) assertInOrder(block, b.phrases, what);
        if (b.lineCount) assert.equal(block.split('\n').length, b.lineCount, what);
        // Blocks described only by phrases are running text: sentences joined, no line breaks.
        if (!b.lines && !b.lineCount) assert.ok(!block.includes('\n'), `${what}: unexpected line break`);
      });
      const length = [...text].length;
      assert.ok(Math.abs(length - chars) <= chars * 0.15, `${name}: ${length} characters, want about ${chars}`);
    });
  }

  test('identity_revoke repeats the QR page, fingerprint and qr_url sentences of identity_link', () => {
    const link = tool('identity_link').description;
    const revoke = tool('identity_revoke').description;
    const sentenceWith = (text, word) => {
      const s = text.split('。').find((x) => x.includes(word));
      assert.ok(s, `no sentence with ${word} in:\n${text}`);
      return s;
    };
    for (const word of QR_PHRASES.slice(0, 2).concat('qr_url')) {
      assert.equal(sentenceWith(revoke, word), sentenceWith(link, word), word);
    }
  });

  test('input schemas are the ones derived from the argument records', () => {
    for (const name of TOOL_ORDER) {
      if (!byName.has(name)) continue; // the listing test above reports missing tools
      assert.deepEqual(byName.get(name).inputSchema, SCHEMAS[name], name);
    }
    // Representative tools must be present for the comparison to mean anything.
    for (const name of ['identity_vp', 'crypto_verify', 'system_update']) tool(name);
  });

  test('the guide is offered only as a prompt: no instructions at initialize', () => {
    assert.equal(srv.client.getInstructions(), undefined);
  });

  test('prompts/list: exactly "usage-guide" with its description and no arguments', async () => {
    const { prompts } = await srv.client.listPrompts();
    assert.equal(prompts.length, 1);
    const [p] = prompts;
    assert.equal(p.name, 'usage-guide');
    assert.equal(p.description, GUIDE_DESCRIPTION);
    assert.ok(p.arguments === undefined || p.arguments.length === 0, JSON.stringify(p.arguments));
  });

  describe('prompts/get usage-guide', () => {
    const variants = [
      { name: 'without arguments', request: { name: 'usage-guide' } },
      { name: 'with arguments it ignores', request: { name: 'usage-guide', arguments: { lang: 'en', topic: 'x' } } },
      { name: 'with an empty arguments object', request: { name: 'usage-guide', arguments: {} } },
    ];
    const results = [];

    for (const v of variants) {
      test(`${v.name}: one user message holding the guide`, async () => {
        const r = await srv.client.getPrompt(v.request);
        results.push(r);
        assert.equal(r.description, GUIDE_RESULT_DESCRIPTION);
        assert.equal(r.messages.length, 1);
        const [m] = r.messages;
        assert.equal(m.role, 'user');
        assert.equal(m.content.type, 'text');
        assert.ok(m.content.text.startsWith('# 角色\n'), m.content.text.slice(0, 40));
      });
    }

    test('every request gets the same result', () => {
      assert.equal(results.length, variants.length);
      for (const r of results.slice(1)) assert.deepEqual(r, results[0]);
    });

    test('an unknown prompt name is a protocol error, not a guide', async () => {
      await assert.rejects(srv.client.getPrompt({ name: 'usage-guide-x' }), /unknown prompt/);
    });

    describe('the guide text', () => {
      let guide;
      let top;
      before(async () => {
        const r = await srv.client.getPrompt({ name: 'usage-guide' });
        guide = r.messages[0].content.text;
        top = sections(guide, '# ');
      });

      test('five first-level sections in order, size near the intended length', () => {
        assert.deepEqual(top.map((s) => s.heading), GUIDE_HEADINGS);
        const bytes = Buffer.byteLength(guide, 'utf8');
        assert.ok(Math.abs(bytes - GUIDE_BYTES) <= GUIDE_BYTES * 0.15, `${bytes} bytes, want about ${GUIDE_BYTES}`);
      });

      test('core flow: status first, then the release check and upgrade, then the status field', () => {
        const flow = top[1].body.join('\n');
        assertInOrder(flow, ['1.', 'identity_status', 'notifications', '2.', 'system_update',
          'npm update norvalith', '3.', 'status'], 'core flow');
      });

      test('per-state guidance covers every state and names the follow-up tools', () => {
        const body = top[2].body.join('\n');
        assertInOrder(body, [
          'unlinked', 'revoked',
          '该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。',
          'identity_link', '自愿',
          'pending', 'identity_status',
          'linked', 'identity_revoke', 'vc_info', 'identity_vp',
        ], 'state guidance');
      });

      test('quick reference: three tables of tool, description and state', () => {
        const subs = sections(top[3].body.join('\n'), '## ');
        assert.equal(subs.length, 3, subs.map((s) => s.heading).join(', '));
        subs.forEach((s, i) => {
          const rows = tableRows(s.body);
          assert.deepEqual(rows[0], ['工具', '说明', '状态要求'], s.heading);
          assert.ok(rows[1].every((c) => /^:?-+:?$/.test(c)), `${s.heading}: separator row ${rows[1]}`);
          const body = rows.slice(2);
          assert.ok(body.every((r) => r.length === 3 && r[1] !== ''), `${s.heading}: ${JSON.stringify(body)}`);
          assert.deepEqual(body.map((r) => [r[0], r[2]]), GUIDE_TABLES[i], s.heading);
        });
      });

      test('the marketplace tools are left out', () => {
        assert.doesNotMatch(guide, /agents_|product_search|product_detail/);
      });

      test('reminders are a bullet list with the display and data-format rules', () => {
        const lines = top[4].body.filter((l) => l.trim() !== '');
        assert.ok(lines.length >= 10 && lines.every((l) => l.startsWith('- ')), lines.join('\n'));
        assertInOrder(lines.join('\n'), [
          'qr_html_path', 'qr_url', '个人信息', 'notifications', '澜序智能体实名关联凭证', '智能体',
          '实名关联DID', '智能体编码', '0-9a-fA-F', 'hex', 'base64', 'raw',
          'crypto_verify', 'crypto_encrypt', 'crypto_decrypt', 'encrypted_envelope',
        ], 'reminders');
      });
    });
  });
});
