// The station's live page: one HTML document with its style and script
// (server/page.html, made into the binary at build time) that asks only
// the station itself for the status and the events.
#pragma once

#include <string_view>

namespace server {

extern const std::string_view kPageHtml;

inline constexpr char kPageContentType[] = "text/html; charset=utf-8";
// The page's own policy for the browser: its inline style and script, and
// requests to the station that served it, nothing from anywhere else.
inline constexpr char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

}  // namespace server
