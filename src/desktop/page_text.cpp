/*
 * Prepares text for the web page: HTML escaping, the page that demands an upgrade, and the origin
 * of a URL. block_page_html passes its three inputs through escape_html before joining them to the
 * fixed markup. url_origin works on the string alone and returns an empty string when it finds no
 * usable scheme or host.
 */
#include "desktop/page_text.h"

namespace mirvel::desktop {

// Works in one pass, so the entities it adds are not escaped again: "a<b&" becomes "a&lt;b&amp;".
// Single quotes stay as they are, so attribute values must be in double quotes. UTF-8 text passes
// through unchanged.
std::string escape_html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string block_page_html(const std::string& current, const std::string& minimum, const std::string& start_url) {
    // The style is inline and no other resource is loaded, so the page shows without the server.
    std::string html =
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>必须升级</title><style>"
        "html,body{height:100%;margin:0}"
        "body{display:flex;align-items:center;justify-content:center;background:#f6f7f9;color:#1f2329;"
        "font:14px/1.7 system-ui,-apple-system,\"PingFang SC\",\"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif}"
        ".box{max-width:520px;padding:32px 36px;background:#fff;border:1px solid #e5e6eb;border-radius:12px;"
        "box-shadow:0 8px 24px rgba(31,35,41,.08)}"
        "h1{font-size:20px;margin:0 0 12px}"
        "p{color:#4e5969;margin:0 0 10px}"
        "b{font-weight:600;color:#1f2329}"
        "a{display:inline-block;margin-top:12px;padding:8px 18px;border-radius:6px;background:#1664ff;color:#fff;"
        "text-decoration:none}"
        "</style></head><body><div class=\"box\"><h1>必须升级后才能继续使用</h1>";
    html += "<p>当前版本 <b>" + escape_html(current) + "</b> 低于服务端要求的最低版本 <b>" + escape_html(minimum) +
            "</b>。</p>";
    html += "<p>请退出本程序，安装新版本后重新打开。升级不会影响已有数据。</p>";
    html += "<a href=\"" + escape_html(start_url) + "\">已升级，重新进入</a></div></body></html>";
    return html;
}

std::string url_origin(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return {};
    const std::string scheme = url.substr(0, colon);
    for (char c : scheme) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.';
        if (!ok) return {};
    }
    const size_t start = colon + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    std::string authority = url.substr(start, end - start);
    // The host starts after the last @, so user details never become part of the origin.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority, port;
    // Brackets hold an IPv6 address whose own colons must not be taken for the port: "[::1]:8080"
    // splits into "[::1]" and "8080". After the bracket only a colon may follow.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return {};
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return {};
            port = authority.substr(close + 2);
        }
    } else if (const size_t p = authority.rfind(':'); p != std::string::npos) {
        host = authority.substr(0, p);
        port = authority.substr(p + 1);
    }
    if (host.empty() || host == "[]") return {};
    std::string origin = scheme + "://" + host;
    if (!port.empty()) origin += ":" + port;
    return origin;
}

} // namespace mirvel::desktop
