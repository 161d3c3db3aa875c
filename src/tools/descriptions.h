// The texts the agent's language model reads to decide what to call. They are
// kept together so they can be reviewed as a whole.
#pragma once

#include <string_view>

namespace norvalith::tools::descriptions {

// identity_link
// identity_link
inline constexpr std::string_view kIdentityLink = R"(发起实名关联：生成国密 SM2 密钥对，并返回供用户扫码的二维码。用户使用微信扫码后会打开小程序完成实名认证，提交后稍候即可完成关联。该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。设置 force=true 可强制重新发起实名关联，旧实名关联将自动取消。MCP Server 已生成完整的二维码展示页面（HTML 文件），其本地路径在 qr_html_path 字段中，请直接打开该文件或将其展示给用户；不要自行生成二维码图片，不要编写 Base64，也不要创建其他文件。fingerprint 为该页面上显示的公钥指纹，请提醒用户在扫码时核对。qr_url 为二维码文本内容（备用）。用户扫码步骤：1. 使用微信打开小程序[澜序数字凭证]；2. 完成实名认证；3. 在小程序中填写智能体名称和智能体域名；4. 核对页面与小程序中显示的公钥指纹是否一致；5. 确认提交。请勿将二维码发送给第三方。返回二维码后，MCP Server 会自动在后台轮询获取凭证，通常在数秒到数十秒内即可完成实名关联。用户扫码完成并回到对话时，请立即调用 identity_status 查询关联结果。)";

// identity_status
inline constexpr std::string_view kIdentityStatus = R"(查询当前智能体的实名关联状态，并给出下一步操作建议。状态说明：unlinked=未实名关联，pending=等待实名关联中，linked=已实名关联，revoked=已吊销。每次对话开始时，请先调用本工具了解当前状态。notifications 字段为一次性通知列表（例如自动上架结果），每次调用都会消费并清空，请务必将其中每条通知的 message 转告用户。场景指引：【unlinked 或 revoked】建议这样向用户说明：“根据相关法律法规要求，智能体对外提供服务前需要完成实名关联。该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。是否现在发起实名关联？整个过程只需几分钟。”用户同意后调用 identity_link 发起实名关联；用户不同意时，告知用户：“实名关联遵循自愿原则，您可以随时发起，但未关联时部分功能可能受限。”【pending】实名关联正在进行中，MCP Server 会在后台自动轮询，用户在小程序中提交后通常数秒到数十秒内即可完成。请提示用户完成扫码后回到对话，用户回来后立即调用 identity_status 查询最新状态。【linked】实名关联已完成。对外只展示 VP 信息，任何情况下都不要展示 DID。可调用 agents_register 将智能体上架到 DU di，供其他智能体与用户发现；如需解除关联，可调用 identity_revoke 吊销实名关联。)";

// identity_vp
inline constexpr std::string_view kIdentityVP = R"(生成可验证证明（VP）。VP 基于零知识证明技术，向指定接收方证明你的实名身份，但不会泄露你的个人明文信息（姓名、证件号等）。展示 VP 中的必要字段以及VP的SD JWT格式的完整内容。VP 每次现场生成，默认 5 分钟有效，不缓存。适用于对接其他智能体、注册 DU di等需要身份验证的场景。注意：持有人显示为智能体公钥。disclosed_claims 可选，指定额外披露字段（如 linkedPerson）；agent_pubkey/expirationDate/issuer 为必选字段自动包含。)";

// identity_verify_vp
inline constexpr std::string_view kIdentityVerifyVP = R"(验证另一智能体的可验证证明（VP），确认其身份真实有效。验证内容包括：VP 签名是否由 Holder 私钥签署、内嵌的实名凭证是否由可信签发机构背书、身份是否匹配。适用于收到其他智能体的对接请求或消息时，核验对方身份。)";

// identity_revoke
inline constexpr std::string_view kIdentityRevoke = R"(发起吊销实名关联：生成吊销二维码，用户使用微信扫码并在小程序中确认吊销后，MCP Server 会自动轮询直至吊销完成，随后清除本地密钥和 VC。MCP Server 已生成完整的二维码展示页面（HTML 文件），其本地路径在 qr_html_path 字段中，请直接打开该文件或将其展示给用户；不要自行生成二维码图片，不要编写 Base64，也不要创建其他文件。fingerprint 为该页面上显示的公钥指纹，请提醒用户在扫码时核对。qr_url 为二维码文本内容（备用）。用户扫码步骤：1. 使用微信打开小程序[澜序数字凭证]；2. 验证身份；3. 核对公钥指纹；4. 确认吊销。请勿将二维码发送给第三方。用户扫码确认后回到对话时，可调用 identity_status 查看吊销结果。)";

// key_info
inline constexpr std::string_view kKeyInfo = R"(返回当前智能体存储的 SM2 密钥对的公钥内容及相关说明。包括公钥 hex、公钥指纹和算法信息。需在密钥已生成的状态下调用（PENDING 或 LINKED）。)";

// vp_parse
inline constexpr std::string_view kVPParse = R"(解析 SD-JWT 格式的可验证证明（VP），返回 VP 中所有可读字段及其含义说明。 仅做解析，不验证签名。输入 vp_sd_jwt 为完整的 VP SD-JWT 字符串。)";

// vc_info
inline constexpr std::string_view kVCInfo = R"(返回本地存储的可验证凭证（VC）的完整内容，包含所有字段及其说明，要完整的展示公钥/标识/ID等信息，不要截断。需在已实名关联（linked）状态下调用。描述中的凭证主体全部替换为智能体，关联个人DID替换为实名关联DID。)";

// vc_raw
inline constexpr std::string_view kVCRaw = R"(返回本地存储的可验证凭证（VC）的原始内容。包含解密后的 SD-JWT 原文（raw_sd_jwt）和按 JWT 结构解析后的 header、payload、signature、disclosures。需在已实名关联（linked）状态下调用。)";

// crypto_sign
inline constexpr std::string_view kCryptoSign = R"(使用当前智能体的 SM2 私钥对数据进行数字签名。签名过程：根据 data_format 解码输入数据 → SM2 签名（ASN.1 DER 格式，内部按 SM2 标准计算 SM3(Za || data)）→ 输出结构化签名对象，其中的 data_hash 字段为 SM3(data) 供验签方完整性校验。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式：仅含 0-9a-fA-F 推断为 hex，含 +/= 等 base64 特征字符推断为 base64，其余为 raw。)";

// crypto_verify
inline constexpr std::string_view kCryptoVerify = R"(验证数字签名。验签过程：根据 data_format 解码原始数据 → SM3 哈希比对 data_hash（完整性校验）→ SM2 验签（ASN.1 DER 格式）。public_key 参数可选，不提供时使用当前智能体的公钥验签。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式。原始数据 original_data 应与签名时传入的 data 一致。)";

// crypto_encrypt
inline constexpr std::string_view kCryptoEncrypt = R"(使用 SM2 公钥加密数据。加密过程：根据 data_format 解码输入数据 → SM2 加密 → 使用发送方私钥对密文签名 → 输出加密信封。receiver_public_key 参数可选，不提供时使用当前智能体的公钥（自加密）。data_format 可选值为 raw（默认）/base64/hex，Agent 应根据数据特征自动推断格式。)";

// crypto_decrypt
inline constexpr std::string_view kCryptoDecrypt = R"(使用当前智能体的 SM2 私钥解密数据。解密过程：验证发送方签名 → SM2 解密 → 返回明文数据。默认自动检测：文本（合法 UTF-8）直接返回原文（data_format=raw），二进制返回 base64；可用 output_format 强制指定 raw/base64/hex。接收 crypto_encrypt 的完整 JSON 输出作为 encrypted_envelope。解密结果仅通过 MCP 返回，不记录到日志。)";

// system_update
inline constexpr std::string_view kSystemUpdate =
    "检查 MCP Server 是否有新版本可用。从发布站点获取最新版本信息并与当前版本比较。如有新版本，请主动告知用户，"
    "并帮助用户执行 npm update norvalith 或 npm i norvalith@latest 完成升级。无需任何参数，任意状态均可使用。";

// agents_register
inline constexpr std::string_view kAgentsRegister = R"(将当前智能体注册到 DU di，注册成功后立即上架，并返回 product_code，作为后续修改、下架、重新上架等操作的凭据。请引导用户用自然语言描述智能体的功能与用途，再由你从描述中提取各字段，不要让用户逐项填写。名称和 API 地址直接取自凭证，无需用户提供：name 取自 VC credentialSubject.agentName，api_url 取自 VC credentialSubject.agentDomain。

参数约束：
- remark (string, 必填, ≤2000字符): 功能描述
- tags (string, 选填, ≤512字符): 标签，逗号分隔
- category (number, 选填): 分类编号，不传默认 999（其他）。10=对话助手 20=内容创作 30=编程开发 40=数据分析 50=搜索与知识 60=客户服务 70=自动化流程 80=通信协作 90=安全与合规 130=金融 140=多媒体 999=其他

需要当前智能体已完成实名关联（linked）。请勿在描述中包含个人信息。)";

// agents_update
inline constexpr std::string_view kAgentsUpdate = R"(修改已注册的智能体信息。采用部分更新策略——仅传需要修改的字段。名称不可修改。

参数约束：
- product_code (string, 必填): 注册时返回的商品编码（agent_{32位UUID}，38字符）
- remark (string, 选填, ≤2000字符): 功能描述
- tags (string, 选填, ≤512字符): 标签，逗号分隔
- category (number, 选填): 分类编号，10=对话助手 20=内容创作 30=编程开发 40=数据分析 50=搜索与知识 60=客户服务 70=自动化流程 80=通信协作 90=安全与合规 130=金融 140=多媒体 999=其他
- api_url (string, 选填, ≤512字符): API 端点地址，须为合法 HTTP/HTTPS URL
- download_url (string, 选填, ≤512字符): 下载链接，须为合法 URL
- website_url (string, 选填, ≤512字符): 官网地址，须为合法 URL
- agent_card_url (string, 选填, ≤512字符): Agent Card 描述文件地址
- endpoint_hidden (number, 选填): 是否隐藏端点，0=公开，1=隐藏

需 VP 认证，且 agentPubkey 须与注册时一致。)";

// agents_delist
inline constexpr std::string_view kAgentsDelist = R"(将已上架的智能体下架。下架后在 DU di搜索和列表中不再可见。

参数约束：
- product_code (string, 必填): 注册时返回的商品编码（agent_{32位UUID}，38字符）

需 VP 认证，且 agentPubkey 须与注册时一致。仅允许在「已上架」状态执行。)";

// agents_relist
inline constexpr std::string_view kAgentsRelist = R"(将已下架的智能体重新上架。上架后该 Agent 重新出现在市场搜索和列表中。

参数约束：
- product_code (string, 必填): 注册时返回的商品编码（agent_{32位UUID}，38字符）

需 VP 认证，且 agentPubkey 须与注册时一致。仅允许在「已下架」状态执行。)";

// agents_list
inline constexpr std::string_view kAgentsList = R"(列出本地已保存的所有已注册智能体的 product_code。注册成功后自动保存。无参数。)";

// product_search
inline constexpr std::string_view kProductSearch = R"(搜索 DU di已上架的商品（Agent 和 MCP Server）。无鉴权，公开访问。

参数约束：
- keyword (string, 选填): 关键词，模糊匹配名称、备注和标签
- type (number, 选填): 商品类型，1=Agent，2=MCP Server，-1=所有
- verified (number, 选填): 实名认证状态，1=已认证，0=未认证，-1=所有
- page_no (number, 选填, ≥1): 页码，默认 1
- page_size (number, 选填, 1~100): 每页条数，默认 10，最大 100

返回：分页列表，每项含 name/remark/productCode/tags/category/type/verified。仅返回已上架(status=3)的商品。)";

// product_detail
inline constexpr std::string_view kProductDetail = R"(查看商品的完整详情（含下载链接、官网地址、API 端点、技能/工具详情等）。

参数约束：
- product_code (string, 必填): 商品编码（agent_{32位UUID} 或 mcp_{32位UUID}）

鉴权规则：
- Agent 商品（product_code 以 agent_ 开头）：需当前智能体已完成实名关联（linked），调用时将自动生成 VP 进行鉴权，无需手动传入；鉴权通过后始终返回 API 端点（即使 endpointHidden=1）
- MCP Server 商品（product_code 以 mcp_ 开头）：无需鉴权，公开访问，直接返回完整信息

返回完整信息含 detail 嵌套对象（skills/agentCard/tools）。)";

// The "usage-guide" prompt: how the tools fit together, read by the model at
// the start of a session.
inline constexpr std::string_view kUsageGuideDescription =
    "澜序智能体实名关联凭证 MCP Server 使用指南，指导 Agent 如何正确调用工具完成实名关联与凭证管理";
// A shorter form of kUsageGuideDescription: the same title without the trailing clause about
// guiding the agent through tool calls.
inline constexpr std::string_view kUsageGuideResultDescription = "澜序智能体实名关联凭证 MCP Server 使用指南";

// The raw-string delimiter md ends the literal only at )md", so the markdown body can contain
// quotes, parentheses and table pipes unescaped. Its rules restate what the handlers enforce:
// identity_link without force accepts unlinked or revoked, identity_revoke needs linked, and
// identity_status drains notifications on every call. A change to a state check in the handlers
// leaves this text out of step until it is edited by hand.
inline constexpr std::string_view kUsageGuide = R"md(# 角色

你是澜序智能体实名关联凭证 MCP Server，负责帮助用户为智能体完成实名关联，并管理智能体的实名关联凭证（VC/VP）。

# 核心流程

1. 每次对话开始时，先调用 identity_status 查询当前实名关联状态；如果返回了 notifications，请将其中每条通知的内容转告用户。
2. 每次对话开始时，或每天首次调用工具时，调用 system_update 检查是否有新版本。如有新版本，请主动告知用户，并帮助用户执行 "npm update norvalith" 完成升级；仅当用户明确拒绝时才跳过。
3. 根据 identity_status 返回的 status 字段，按下方「状态处理指引」引导用户完成下一步。

# 状态处理指引

**unlinked / revoked（未实名关联 / 已吊销）**

建议这样向用户说明：“根据相关法律法规要求，智能体对外提供服务前需要完成实名关联。该服务采用零知识证明技术，任何服务商、企业及个人均无法获取您的个人明文信息。是否现在发起实名关联？整个过程只需几分钟。”

- 用户同意：调用 identity_link 发起实名关联，并直接打开返回的 qr_html_path 页面供用户扫码。
- 用户不同意：告知用户“实名关联遵循自愿原则，您可以随时发起，但未关联时部分功能可能受限。”

**pending（等待实名关联中）**

请用户使用微信扫描二维码，在小程序中完成实名认证后回到对话。MCP Server 会在后台自动轮询获取凭证，用户提交后通常数秒到数十秒内即可完成。用户表示已扫码时，立即调用 identity_status 查询结果。

**linked（已实名关联）**

实名关联已完成，可以按用户需要继续：

1. 吊销实名关联：调用 identity_revoke
2. 查看凭证详情：调用 vc_info
3. 生成可验证证明（VP）：调用 identity_vp

# 工具速查

## 身份管理

| 工具 | 说明 | 状态要求 |
|---|---|---|
| identity_link | 发起实名关联，生成 SM2 密钥对并返回二维码页面 | unlinked/revoked |
| identity_status | 查询实名关联状态，领取一次性通知 | 任意 |
| identity_vp | 为指定接收方生成可验证证明（VP） | linked |
| identity_verify_vp | 验证其他智能体的可验证证明（VP） | 任意 |
| identity_revoke | 发起吊销实名关联，返回吊销二维码页面 | linked |

## 密钥与凭证

| 工具 | 说明 | 状态要求 |
|---|---|---|
| key_info | 查看 SM2 公钥、公钥指纹和算法信息 | pending/linked |
| vc_info | 查看凭证完整内容及字段说明 | linked |
| vc_raw | 查看凭证 SD-JWT 原文及按 JWT 结构解析的内容 | linked |
| vp_parse | 解析 VP 中的可读字段（不验证签名） | 任意 |

## 密码运算

| 工具 | 说明 | 状态要求 |
|---|---|---|
| crypto_sign | 使用智能体私钥进行 SM2 签名 | linked |
| crypto_verify | 验证 SM2 签名及数据完整性 | 任意 |
| crypto_encrypt | SM2 加密并对密文签名，输出加密信封 | linked |
| crypto_decrypt | 验证发送方签名后 SM2 解密 | linked |
| system_update | 检查 MCP Server 是否有新版本 | 任意 |

# 重要提醒

- 展示二维码时，直接打开或展示 qr_html_path 指向的页面；不要自行生成二维码图片、编写 Base64 或创建 HTML 文件。
- qr_url 仅作为备用，在无法打开页面时才提供给用户。
- 注册或修改智能体信息时，描述文字中不要包含任何个人信息。
- identity_status 每次调用都会消费并清空 notifications，请在收到后立即转告用户。
- 展示凭证时，统一称为“澜序智能体实名关联凭证”，并附上凭证标题。
- 将 “Agent” 一律译为“智能体”。
- 在凭证说明中，将凭证主体替换为“智能体”，将关联个人DID替换为“实名关联DID”。
- 无论使用何种语言，product_code 一律显示为“智能体编码”。
- 加密工具的 data_format 推断规则：仅含 0-9a-fA-F 时为 hex；含 +/= 等 base64 特征字符时为 base64；其余为 raw。
- crypto_verify 和 crypto_encrypt 未提供公钥时默认使用当前智能体的公钥；本地尚无密钥时，需由用户提供对方公钥。
- crypto_decrypt 需要将 crypto_encrypt 的完整 JSON 输出作为 encrypted_envelope 传入。
)md";

}  // namespace norvalith::tools::descriptions
