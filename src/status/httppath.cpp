/*
 * Splits a request target into a decoded path and a raw query, reduces paths to a clean form, and
 * escapes text for a header or HTML. The functions share no state, but their order matters:
 * cleanPath compares literal segments, so "%2E%2E" counts as ".." only after splitTarget has
 * decoded it. escapePath likewise expects decoded text, since it escapes "%" itself and would turn
 * "%20" into "%2520".
 */
#include "status/httppath.h"

#include <cctype>
#include <vector>

namespace orlim {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool splitTarget(std::string_view target, std::string& path, std::string& query) {
  const std::size_t mark = target.find('?');
  query = mark == std::string_view::npos ? "" : std::string(target.substr(mark));
  std::string_view raw = target.substr(0, mark);
  if (raw.empty() || raw.front() != '/') {
    const std::size_t scheme = raw.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : raw.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return false;
      }
    }
    const std::size_t slash = raw.find('/', scheme + 3);
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash);
  }
  path.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // Both digits must exist: "%4" fails here. A failure can leave path partly filled.
    if (i + 2 >= raw.size()) return false;
    const int hi = hexValue(raw[i + 1]);
    const int lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string escapePath(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || std::string_view("-._~/$&+,:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // The last segment sets pos to size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      // At the root there is nothing to drop, so "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (!path.empty() && path.back() == '/') clean += '/';
  return clean;
}

}  // namespace orlim
