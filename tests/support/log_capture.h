#pragma once
// Collects the log lines of an in-process test: a forwarder that keeps every
// entry's message text with its level, attached for the lifetime of the object.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "log/log.h"

namespace orlim::test {

class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string line;  // the whole formatted line, as written to standard error
  };

  // Lowers the threshold to `level` and attaches the forwarder.
  explicit LogCapture(log::Level level = log::Level::Trace) : store_(std::make_shared<Store>()) {
    log::setThreshold(level);
    log::setForwarder(std::make_unique<Forwarder>(store_));
  }
  ~LogCapture() {
    log::setForwarder(nullptr);
    log::setThreshold(log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(store_->mutex);
    return store_->entries;
  }
  // The entries whose line contains `text`, at `level`.
  int count(log::Level level, std::string_view text) const {
    int n = 0;
    for (const Entry& e : entries())
      n += e.level == level && e.line.find(text) != std::string::npos;
    return n;
  }
  // The entries whose line contains `text`, at any level.
  int count(std::string_view text) const {
    int n = 0;
    for (const Entry& e : entries()) n += e.line.find(text) != std::string::npos;
    return n;
  }
  bool has(log::Level level, std::string_view text) const { return count(level, text) > 0; }
  bool waitFor(log::Level level, std::string_view text, int times = 1,
               std::chrono::milliseconds timeout = kWait) const {
    return eventually([&] { return count(level, text) >= times; }, timeout);
  }
  // Index of the first entry at or after `from` that holds `text`; -1 when none.
  int find(std::string_view text, int from = 0) const {
    const auto all = entries();
    for (int i = from; i < static_cast<int>(all.size()); ++i) {
      if (all[i].line.find(text) != std::string::npos) return i;
    }
    return -1;
  }
  void clear() {
    std::lock_guard lock(store_->mutex);
    store_->entries.clear();
  }

 private:
  struct Store {
    std::mutex mutex;
    std::vector<Entry> entries;
  };
  class Forwarder : public log::Forwarder {
   public:
    explicit Forwarder(std::shared_ptr<Store> store) : store_(std::move(store)) {}
    bool forward(log::Level level, std::string_view line, std::string&) override {
      std::lock_guard lock(store_->mutex);
      store_->entries.push_back({level, std::string(line)});
      return true;
    }

   private:
    std::shared_ptr<Store> store_;
  };

  std::shared_ptr<Store> store_;
};

// The log of a whole test program, from before its first test to after its
// last: a capture held by a test environment.
class ProgramLog : public ::testing::Environment {
 public:
  explicit ProgramLog(log::Level level) : level_(level) {}
  void SetUp() override { capture_.emplace(level_); }
  void TearDown() override { capture_.reset(); }
  LogCapture& capture() { return *capture_; }

 private:
  const log::Level level_;
  std::optional<LogCapture> capture_;
};

// Registers the program's log capture at `level`; call it once, at namespace
// scope, so that it is in place before the first test.
inline ProgramLog& captureProgramLog(log::Level level) {
  // The test framework owns its environments.
  return *static_cast<ProgramLog*>(::testing::AddGlobalTestEnvironment(new ProgramLog(level)));
}

}  // namespace orlim::test
