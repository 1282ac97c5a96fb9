// The status report of the HTTP status service: the Info record and its JSON
// text, the byte-size texts, and the dump folder's used and free space.
//
// Nothing here is cached: every "/info" request walks the dump folder and reads
// the file-system statistics afresh.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "httpserver.h"
#include "net.h"

namespace orlim {

namespace {

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string systemError(const char* operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + net::errorText(err);
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The names in a folder, in lexical (byte) order. The folder is opened without
// following a link, and closed before the caller descends, so a deep tree holds
// one descriptor at a time.
bool readNames(const std::string& folder, std::vector<std::string>& names, std::string& error) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = systemError("open", folder, errno);
    return false;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    error = systemError("open", folder, errno);
    ::close(fd);
    return false;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (err != 0) {
    error = systemError("readdirent", folder, err);
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

// Adds the size of `path` (examined as itself, never through a link) and of
// everything below it; false at the first error.
bool walk(const std::string& path, std::uint64_t& sum, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = systemError("lstat", path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    sum += static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  std::vector<std::string> names;
  if (!readNames(path, names, error)) return false;
  for (const std::string& name : names) {
    if (!walk(joinPath(path, name), sum, error)) return false;
  }
  return true;
}

}  // namespace

bool encodeInfo(const Info& info, std::string& json, std::string& error) {
  if (!std::isfinite(info.Uptime)) {
    error = "json: unsupported value: " + std::string(std::isnan(info.Uptime) ? "NaN" : "Inf");
    return false;
  }
  // Fixed notation without a precision is the shortest text that reads back as
  // the same double; a whole number has no decimal point.
  char uptime[400];
  const auto [end, ec] =
      std::to_chars(uptime, uptime + sizeof uptime, info.Uptime, std::chars_format::fixed);
  if (ec != std::errc()) {
    error = "json: uptime does not fit its buffer";
    return false;
  }
  json.clear();
  json += "{\"bcast\":";
  json += std::to_string(info.BcastConnections);
  json += ",\"control\":";
  json += info.ControlConnection ? "true" : "false";
  json += ",\"radar\":";
  json += info.RadarConnected ? "true" : "false";
  json += ",\"usedSpace\":";
  appendJsonString(json, info.UsedSpace);
  json += ",\"freeSpace\":";
  appendJsonString(json, info.FreeSpace);
  json += ",\"uptime\":";
  json.append(uptime, end);
  json += '}';
  return true;
}

std::string sizeToString(std::uint64_t count) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  char text[64];
  if (count < 10) {
    std::snprintf(text, sizeof text, "%d B", static_cast<int>(count));
    return text;
  }
  const double value = static_cast<double>(count);
  const int e = std::clamp(static_cast<int>(std::floor(std::log(value) / std::log(1024.0))), 0, 6);
  const double val = std::floor(value / std::pow(1024.0, e) * 10 + 0.5) / 10;
  // printf rounds an exact half to the even neighbour: 10.5 gives "10", 11.5 gives "12".
  std::snprintf(text, sizeof text, val < 10 ? "%.1f %s" : "%.0f %s", val, kUnits[e]);
  return text;
}

DirSizeResult DirSize(const std::string& path) {
  DirSizeResult result;
  walk(path, result.size, result.error);
  return result;
}

std::uint64_t DiskFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Info HttpServer::info() const {
  // An error of the walk is not reported: the size counted before it is.
  const DirSizeResult used = DirSize(path_);
  const std::uint64_t free = DiskFree(path_);
  Info report;
  report.BcastConnections = bcast_ ? static_cast<std::int64_t>(bcast_->clientCount()) : 0;
  report.ControlConnection = control_.isConnected();
  report.RadarConnected = radarClient_.isConnected();
  report.UsedSpace = sizeToString(used.size);
  report.FreeSpace = sizeToString(free);
  const std::int64_t d = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - startTime_)
                             .count();
  constexpr std::int64_t kSecond = 1'000'000'000;
  report.Uptime = static_cast<double>(d / kSecond) + static_cast<double>(d % kSecond) / 1e9;
  return report;
}

}  // namespace orlim
