// The QR code as a PNG, and the small self-contained HTML page that shows it
// with the key fingerprint and the steps for the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "storage/agent_store.h"

namespace norvalith::identity {

// A 256 x 256 PNG (quiet zone included) of `text` at error-correction level M.
Result<std::string> QRPNG(std::string_view text);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string EscapeHTML(std::string_view text);

Result<std::string> RenderQRHTML(std::string_view title, std::string_view subtitle, std::string_view png,
                                 std::string_view fingerprint, const std::vector<std::string>& steps,
                                 std::string_view warning);

// Writes <agent dir>/qr/<page>.html (0600) and returns its path.
Result<std::string> WriteQRHTMLFile(const storage::AgentStore& store, std::string_view page, std::string_view title,
                                    std::string_view subtitle, std::string_view png, std::string_view fingerprint,
                                    const std::vector<std::string>& steps, std::string_view warning);

// Removes the page if it exists; a failed removal is only logged.
void DeleteQRHTMLFile(const storage::AgentStore& store, std::string_view page);

std::string QRHTMLPath(const storage::AgentStore& store, std::string_view page);

}  // namespace norvalith::identity
