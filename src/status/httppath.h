#pragma once
// Request paths of the status service's router: how a request target becomes
// the path that the routes match, its clean form, and the texts of a redirect.

#include <string>
#include <string_view>

namespace orlim {

// The percent-decoded path and the raw query ("?..." or empty) of a request
// target in origin form ("/info?x") or absolute form ("http://host/info").
// False for any other form and for a broken percent escape.
bool splitTarget(std::string_view target, std::string& path, std::string& query);

// The clean form of a path: one leading "/", no empty, "." or ".." segments, a
// trailing "/" kept. "//info" -> "/info", "/a/../info" -> "/info".
std::string cleanPath(std::string_view path);

// A path as it may stand in a Location header: every byte outside the
// unreserved characters and the path's own delimiters percent-escaped.
std::string escapePath(std::string_view path);

// Text made safe for HTML: & < > " ' as entities.
std::string htmlEscape(std::string_view text);

}  // namespace orlim
