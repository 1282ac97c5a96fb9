// The status service's request targets, as any client may send them: the
// target splits into a path and a query or is refused, and the clean form of
// any path (the target's, or the raw bytes taken as a path) is what the router
// promises: rooted; without empty, "." or ".." segments; its trailing "/"
// kept; a fixed point of cleaning; one level up after a ".."; and, escaped
// into a redirect's Location, a target that leads back to the same clean path
// (a redirect never loops).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "status/httppath.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkClean(std::string_view path) {
  const std::string clean = orlim::cleanPath(path);
  check(!clean.empty() && clean.front() == '/');
  check(orlim::cleanPath(clean) == clean);
  check(clean.find("//") == std::string::npos);
  const std::string closed = clean.back() == '/' ? clean : clean + "/";
  check(closed.find("/./") == std::string::npos && closed.find("/../") == std::string::npos);
  const bool trailing = !path.empty() && path.back() == '/';
  check((clean.back() == '/') == (trailing || clean == "/"));

  // ".." takes the segment before it away, and at the root stays there.
  std::string parent = clean;
  if (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  parent.resize(std::max<std::size_t>(parent.rfind('/'), 1));
  check(orlim::cleanPath(clean + "/..") == parent);

  // The redirect's Location, requested in turn, names the clean path itself.
  std::string redirected;
  std::string redirectedQuery;
  check(orlim::splitTarget(orlim::escapePath(clean) + "?q", redirected, redirectedQuery));
  check(redirected == clean && redirectedQuery == "?q");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  checkClean(target);

  std::string path;
  std::string query;
  if (orlim::splitTarget(target, path, query)) {
    const std::size_t mark = target.find('?');
    check(query == (mark == std::string_view::npos ? "" : target.substr(mark)));
    checkClean(path);
  }

  for (char c : orlim::htmlEscape(target)) {
    check(c != '<' && c != '>' && c != '"' && c != '\'');
  }
  return 0;
}
