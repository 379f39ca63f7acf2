// URL validity by the WHATWG URL Standard's basic URL parser, given no base URL: whether
// the parser accepts the text, not what it makes of it. Host names go through UTS #46
// (ICU) as the standard's domain-to-ASCII step. The check is syntax only: javascript:,
// data: and any other scheme followed by a path pass. Covered by
// tests/python/test_url.py (differential against Node's URL) and
// tests/native/validation/url_test.cpp.
#pragma once

#include <string_view>

namespace zolk::validation {

// `text` is UTF-8.
bool is_valid_url(std::string_view text);

// The host parser for a host text taken from a URL (percent-encoded, as written); `special`
// for the schemes http, https, ws, wss, ftp and file.
bool is_valid_host(std::string_view host, bool special);

}  // namespace zolk::validation
