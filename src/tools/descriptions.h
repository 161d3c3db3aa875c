// The texts the agent's language model reads to decide what to call. They are
// kept together so they can be reviewed as a whole.
#pragma once

#include <string_view>

namespace norvalith::tools::descriptions {

inline constexpr std::string_view kSystemUpdate =
    "检查 MCP Server 是否有新版本可用。从发布站点获取最新版本信息并与当前版本比较。如有新版本，请主动告知用户，"
    "并帮助用户执行 npm update norvalith 或 npm i norvalith@latest 完成升级。无需任何参数，任意状态均可使用。";

}  // namespace norvalith::tools::descriptions
