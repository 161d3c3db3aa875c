// Quoting of arbitrary text the way Go's %q verb prints a string, so error
// texts read the same as the ones users and scripts already know.
#pragma once

#include <string>
#include <string_view>

namespace norvalith::logger {

// Returns `text` in double quotes with `"` and `\` escaped, \a \b \f \n \r
// \t \v for those controls, \xHH for other control bytes and for bytes that
// are not valid UTF-8, \uHHHH / \UHHHHHHHH for non-printable code points;
// printable UTF-8 is kept as is.
std::string QuoteGo(std::string_view text);

}  // namespace norvalith::logger
