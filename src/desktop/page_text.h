// Texts the shell builds itself: HTML escaping, the page shown when this
// version is below the server's minimum, and the origin of the start URL
// (the health base and the one origin the window stays on).
#pragma once
#include <string>

namespace mirvel::desktop {

// "&" "<" ">" and '"' as entities, in that order; the apostrophe stays.
std::string escape_html(const std::string& text);

// The built-in block page; the three values are escaped here.
std::string block_page_html(const std::string& current, const std::string& minimum, const std::string& start_url);

// scheme "://" host [":" port] of `url`; empty when the scheme or host is
// missing. Userinfo, path, query and fragment are dropped.
std::string url_origin(const std::string& url);
inline std::string health_base(const std::string& start_url) { return url_origin(start_url); }

} // namespace mirvel::desktop
