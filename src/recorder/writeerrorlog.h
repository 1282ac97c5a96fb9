#pragma once
// WriteErrorLog: the recorder's "Error writing to file" lines while writes
// keep failing (a full disk fails every frame). The first failure is logged
// at once; further ones at most once per 10 s, with the count of failures the
// line stands for; the first write that succeeds after failures logs one info
// line. The recorder's task alone uses it.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/logthrottle.h"
#include "log/log.h"

namespace orlim {

class WriteErrorLog {
 public:
  // One failed write; `line` is its whole text ("Error writing to file: write PATH: reason").
  void failed(std::string_view line) {
    ++failures_;
    const std::uint64_t covered = throttle_.occur();
    if (covered == 0) return;
    if (covered == 1) {
      log::errorf("{}", line);
    } else {
      log::errorf("{} ({})", line, timesText(covered));
    }
  }

  // A write to `path` succeeded: after failures, says so once.
  void succeeded(std::string_view path) {
    if (failures_ == 0) return;
    log::infof("Writing to file again: {} ({} failed write{})", path, failures_,
               failures_ == 1 ? "" : "s");
    failures_ = 0;
    throttle_ = LogThrottle();  // the next failure is logged at once
  }

 private:
  LogThrottle throttle_;
  std::uint64_t failures_ = 0;  // since the last write that succeeded
};

}  // namespace orlim
