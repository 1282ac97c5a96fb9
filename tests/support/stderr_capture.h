#pragma once
// Standard error of this process, sent to a file for the life of the guard:
// what the logger writes there, read back by the test.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e.h"

namespace orlim::test {

class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns everything written meanwhile.
  std::string text() {
    restore();
    return readFile(path_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

  TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace orlim::test
