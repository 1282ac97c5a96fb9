// DirSize: the total size of the entries under a path that are not folders.
//
// Speed. A year of one-minute dump files is over half a million entries in one
// folder, so each entry costs one fstatat relative to the open folder and
// nothing more: names come from getdents64 into one buffer that the whole walk
// reuses, and they are neither copied nor sorted; only the names of
// subfolders are kept.
//
// Order. The result is that of a walk in byte order of the names that stops at
// the first error. Without an error order does not change a sum, so a folder's
// entries are examined in the order the file system lists them, the failing
// entry with the lowest name is remembered, and the subfolders are walked in
// byte order up to it. Only when something failed is the folder listed once
// more, to add the files that come before the failure.
//
// Descriptors. Up to kHeldFolders folders of the current branch stay open;
// deeper, a folder is closed while its subfolder is walked and reopened through
// "..", checked to be the same folder. A deep tree never takes more
// descriptors than that from the relay.
//
// Paths. The walk builds none, but it counts the length that each entry's path
// would have: an entry whose path would reach PATH_MAX fails as examining that
// path would (ENAMETOOLONG), so the result is that of a walk by path. An error
// text names the path, built only then.

#include "status/dirsize.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"

namespace orlim {

namespace {

constexpr std::size_t kListingBytes = 64 * 1024;
constexpr std::size_t kHeldFolders = 16;
constexpr unsigned kEntriesPerCheck = 256;

// A descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd openFolder(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry with the lowest name among those that could not be examined.
struct Failure {
  std::string name;  // empty: none
  int err = 0;

  void keepLowest(std::string_view entry, int entryErr) {
    if (!name.empty() && entry >= name) return;
    name.assign(entry);
    err = entryErr;
  }
};

class Walker {
 public:
  Walker(const std::string& root, const std::function<bool()>* keepGoing)
      : root_(root), keepGoing_(keepGoing), buffer_(new char[kListingBytes]) {}

  DirSizeResult run() {
    DirSizeResult result;
    struct stat st {};
    if (::fstatat(AT_FDCWD, root_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result.error = systemError("lstat", root_, errno);
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.size = static_cast<std::uint64_t>(st.st_size);
      return result;
    }
    Fd root = openFolder(AT_FDCWD, root_.c_str());
    if (!root.valid()) {
      result.error = systemError("open", root_, errno);
      return result;
    }
    const bool slash = !root_.empty() && root_.back() == '/';
    walkFolder(root, root_.size() + (slash ? 0 : 1), result.size);
    result.error = std::move(error_);
    result.abandoned = abandoned_;
    return result;
  }

 private:
  struct Subfolder {
    std::string_view name;
    std::uint64_t size = 0;
  };

  // Walks the open folder `dir`, whose entries' paths are `prefix` bytes long
  // before their names. Sets `size` to what it holds, or on an error to what a
  // walk in byte order counted before it, and returns false with error_ set.
  bool walkFolder(Fd& dir, std::size_t prefix, std::uint64_t& size) {
    std::uint64_t files = 0;
    std::string names;  // the subfolders' names, each ended by '\0'
    Failure failure;
    if (!list(dir, prefix, files, names, failure)) return false;

    std::vector<Subfolder> subfolders;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
      subfolders.push_back({std::string_view(names.data() + at)});
    }
    std::sort(subfolders.begin(), subfolders.end(),
              [](const Subfolder& a, const Subfolder& b) { return a.name < b.name; });
    // Nothing from the failing entry on counts; a failing subfolder's partial size does.
    std::string bound = failure.name;
    bool ok = bound.empty();
    if (!ok) error_ = systemError("lstat", pathOf(bound), failure.err);
    std::size_t walked = 0;
    bool subfolderFailed = false;
    for (; walked < subfolders.size(); ++walked) {
      Subfolder& sub = subfolders[walked];
      if (!ok && sub.name >= bound) break;
      if (!descend(dir, prefix, sub)) {
        ++walked;
        bound.assign(sub.name);
        ok = false;
        subfolderFailed = true;
        break;
      }
    }
    if (!dir.valid()) return false;  // the folder went away while a subfolder was walked
    if (!ok && !filesBefore(dir, prefix, bound, files, subfolderFailed)) return false;
    size = files;
    for (std::size_t i = 0; i < walked; ++i) {
      const std::string_view name = subfolders[i].name;
      if (ok || name < bound || (subfolderFailed && name == bound)) size += subfolders[i].size;
    }
    return ok;
  }

  // One pass over the folder's listing: the sizes of its files, the names of
  // its subfolders and the failing entry with the lowest name.
  bool list(Fd& dir, std::size_t prefix, std::uint64_t& files, std::string& names,
            Failure& failure) {
    return forEachEntry(dir, [&](const char* name, std::size_t length) {
      struct stat st {};
      const int err = examine(dir, prefix, name, length, st);
      if (err != 0) {
        failure.keepLowest(std::string_view(name, length), err);
      } else if (S_ISDIR(st.st_mode)) {
        names.append(name, length + 1);
      } else {
        files += static_cast<std::uint64_t>(st.st_size);
      }
    });
  }

  // After a failure at `bound`: `files` becomes the size of the files whose
  // names come before it. An entry before it that fails now (it changed since
  // the first pass) moves the bound and the error there.
  bool filesBefore(Fd& dir, std::size_t prefix, std::string& bound, std::uint64_t& files,
                   bool& subfolderFailed) {
    for (;;) {
      files = 0;
      Failure failure;
      if (::lseek(dir.get(), 0, SEEK_SET) != 0) {
        error_ = systemError("readdirent", folderPath(), errno);
        return false;
      }
      const bool listed = forEachEntry(dir, [&](const char* name, std::size_t length) {
        if (std::string_view(name, length) >= bound) return;
        struct stat st {};
        const int err = examine(dir, prefix, name, length, st);
        if (err != 0) {
          failure.keepLowest(std::string_view(name, length), err);
        } else if (!S_ISDIR(st.st_mode)) {
          files += static_cast<std::uint64_t>(st.st_size);
        }
      });
      if (!listed) return false;
      if (failure.name.empty()) return true;
      error_ = systemError("lstat", pathOf(failure.name), failure.err);
      bound = std::move(failure.name);
      subfolderFailed = false;
    }
  }

  // Walks one subfolder, which sets its size in `sub`. False on an error in it.
  bool descend(Fd& dir, std::size_t prefix, Subfolder& sub) {
    Fd child = openFolder(dir.get(), sub.name.data());
    if (!child.valid()) {
      error_ = systemError("open", pathOf(sub.name), errno);
      return false;
    }
    // Deep down, the folder lets go of its descriptor while the subfolder is walked.
    struct stat self {};
    const bool held = trail_.size() < kHeldFolders;
    if (!held) {
      if (::fstat(dir.get(), &self) != 0) {
        error_ = systemError("open", folderPath(), errno);
        return false;
      }
      dir.reset();
    }
    trail_.push_back(sub.name);
    bool ok = walkFolder(child, prefix + sub.name.size() + 1, sub.size);
    trail_.pop_back();
    if (!held) {
      int err = 0;
      dir = reopenParent(child, self, err);
      if (!dir.valid()) {
        if (ok) error_ = systemError("open", folderPath(), err);
        ok = false;
      }
    }
    return ok;
  }

  // The folder above `child` if it is still the one that was left, or
  // nothing with `err` set.
  static Fd reopenParent(const Fd& child, const struct stat& was, int& err) {
    Fd parent = openFolder(child.get(), "..");
    if (!parent.valid()) {
      err = errno;
      return parent;
    }
    struct stat now {};
    if (::fstat(parent.get(), &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino) {
      err = ENOENT;  // moved away: its path names nothing, or something else
      parent.reset();
    }
    return parent;
  }

  // Calls `visit(name, length)` for every entry of the folder but "." and
  // "..". False when the listing fails or the walk is given up.
  template <typename Visit>
  bool forEachEntry(Fd& dir, Visit visit) {
    char* const buffer = buffer_.get();
    for (;;) {
      const ssize_t n = ::getdents64(dir.get(), buffer, kListingBytes);
      if (n == 0) return true;
      if (n < 0) {
        error_ = systemError("readdirent", folderPath(), errno);
        return false;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
        at += entry->d_reclen;
        if (isDotOrDotDot(entry->d_name)) continue;
        if (!checkKeepGoing()) return false;
        visit(entry->d_name, std::strlen(entry->d_name));
      }
    }
  }

  // 0, or the errno of examining the entry without following a link.
  static int examine(const Fd& dir, std::size_t prefix, const char* name, std::size_t length,
                     struct stat& st) {
    if (prefix + length >= PATH_MAX) return ENAMETOOLONG;
    return ::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

  bool checkKeepGoing() {
    if (keepGoing_ == nullptr || ++sinceCheck_ < kEntriesPerCheck) return !abandoned_;
    sinceCheck_ = 0;
    if (!abandoned_ && !(*keepGoing_)()) {
      abandoned_ = true;
      error_ = "walk abandoned";
    }
    return !abandoned_;
  }

  std::string folderPath() const { return pathOf({}); }

  // The path of an entry of the folder being walked (of the folder itself
  // for an empty name).
  std::string pathOf(std::string_view name) const {
    std::string path = root_;
    auto add = [&](std::string_view part) {
      if (path.empty() || path.back() != '/') path += '/';
      path += part;
    };
    for (std::string_view folder : trail_) add(folder);
    if (!name.empty()) add(name);
    return path;
  }

  static std::string systemError(const char* operation, const std::string& path, int err) {
    return std::string(operation) + " " + path + ": " + net::errorText(err);
  }

  const std::string& root_;
  const std::function<bool()>* const keepGoing_;
  const std::unique_ptr<char[]> buffer_;
  std::vector<std::string_view> trail_;  // the names from the root down to the folder walked
  std::string error_;
  bool abandoned_ = false;
  unsigned sinceCheck_ = 0;
};

}  // namespace

DirSizeResult DirSize(const std::string& path) { return Walker(path, nullptr).run(); }

DirSizeResult DirSize(const std::string& path, const std::function<bool()>& keepGoing) {
  return Walker(path, &keepGoing).run();
}

std::uint64_t DiskFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace orlim
