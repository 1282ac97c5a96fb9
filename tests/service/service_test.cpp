#include "service/service.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/channel.h"
#include "e2e.h"

namespace orlim {
namespace {

using test::eventually;

// Everything the fake services and the runners report, in the order it happened.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  LogInfo logFunc() {
    return [this](const std::string& format, const std::string& name) {
      add(fmt::format(fmt::runtime(format), name));
    };
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs until stopped, like a server blocked in accept. With a shutdown signal,
// stop() checks that the signal was closed before it.
class FakeService : public Service {
 public:
  FakeService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  std::string name() const override { return name_; }
  void start() override {
    journal_.add(name_ + " start");
    wake_.receive();
    journal_.add(name_ + " start returns");
  }
  void stop() override {
    journal_.add(name_ + " stop");
    wake_.send(true);
  }

 protected:
  std::string name_;
  Journal& journal_;
  Channel<bool> wake_{1};
};

class FakeServiceWithSignal : public FakeService, public HasShutdownChannel {
 public:
  using FakeService::FakeService;
  ShutdownSignal shutdownChannel() override {
    ++asked;
    return signal_;
  }
  void stop() override {
    journal_.add(name_ + (signal_.stop_requested() ? " signal closed" : " signal still open"));
    FakeService::stop();
  }
  int asked = 0;

 private:
  ShutdownSignal signal_;
};

// Ends on its own at once, like a status service that could not listen.
class EndsEarly : public Service {
 public:
  explicit EndsEarly(Journal& journal) : journal_(journal) {}
  std::string name() const override { return "early"; }
  void start() override { journal_.add("early start returns"); }
  void stop() override { journal_.add("early stop"); }

 private:
  Journal& journal_;
};

TEST(BackgroundService, FourLinesAroundStartAndStop) {
  Journal journal;
  FakeServiceWithSignal service("Fake server (:1)", journal);
  auto runner = newBackgroundService(service, journal.logFunc());
  EXPECT_EQ(service.asked, 1);
  ASSERT_TRUE(eventually([&] { return journal.has("Fake server (:1) start"); }));
  runner->stop();
  // The service's start may return before or after "Waiting to stop" is logged;
  // everything else has one order.
  auto lines = journal.lines();
  const std::string ended = "Fake server (:1) start returns";
  const auto at = std::find(lines.begin(), lines.end(), ended);
  ASSERT_NE(at, lines.end());
  EXPECT_GT(at - lines.begin(), 4);  // after the service's stop
  lines.erase(at);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Starting Fake server (:1)",
                       "Fake server (:1) start",
                       "Stopping Fake server (:1)",
                       "Fake server (:1) signal closed",
                       "Fake server (:1) stop",
                       "Waiting to stop Fake server (:1)",
                       "Stopped Fake server (:1)",
                   }));
}

TEST(BackgroundService, StopWaitsForAStartThatIsSlowToEnd) {
  class Lingers : public FakeService {
   public:
    using FakeService::FakeService;
    void start() override {
      FakeService::start();
      release.receive();  // some last work after the stop
      journal_.add("lingering work done");
    }
    Channel<bool> release{1};
  };
  Journal journal;
  Lingers service("slow", journal);
  auto runner = newBackgroundService(service, journal.logFunc());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    runner->stop();
    stopped = true;
  });
  ASSERT_TRUE(eventually([&] { return journal.has("Waiting to stop slow"); }));
  ASSERT_TRUE(eventually([&] { return journal.has("slow start returns"); }));
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(journal.has("Stopped slow"));
  service.release.send(true);
  stopper.join();
  const auto lines = journal.lines();
  EXPECT_EQ(lines.back(), "Stopped slow");
  EXPECT_EQ(lines[lines.size() - 2], "lingering work done");
}

TEST(BackgroundService, AStartThatEndedEarlyStopsAtOnce) {
  Journal journal;
  EndsEarly service(journal);
  auto runner = newBackgroundService(service, journal.logFunc());
  ASSERT_TRUE(eventually([&] { return journal.has("early start returns"); }));
  runner->stop();
  EXPECT_EQ(journal.lines(),
            (std::vector<std::string>{"Starting early", "early start returns", "Stopping early",
                                      "early stop", "Waiting to stop early", "Stopped early"}));
}

TEST(BackgroundService, AStopRightAfterTheWrapStillWaitsForTheRun) {
  // The count is raised before the runner's task exists, so however early the
  // stop comes, "Stopped" follows the end of start.
  for (int i = 0; i < 50; ++i) {
    Journal journal;
    FakeService service("quick", journal);
    auto runner = newBackgroundService(service, journal.logFunc());
    runner->stop();
    const auto lines = journal.lines();
    ASSERT_EQ(lines.back(), "Stopped quick");
    EXPECT_TRUE(journal.has("quick start returns"));
  }
}

TEST(BackgroundService, TheShutdownListStopsInReverseOneAfterAnother) {
  Journal journal;
  FakeServiceWithSignal writer("writer", journal);
  FakeServiceWithSignal broadcastA("A", journal);
  FakeServiceWithSignal broadcastB("B", journal);
  FakeServiceWithSignal control("control", journal);
  EndsEarly http(journal);
  std::vector<std::unique_ptr<BackgroundService>> shutdownList;
  for (Service* s :
       std::initializer_list<Service*>{&writer, &broadcastA, &broadcastB, &control, &http}) {
    shutdownList.push_back(newBackgroundService(*s, journal.logFunc()));
  }
  for (const char* name : {"writer", "A", "B", "control"}) {
    ASSERT_TRUE(eventually([&] { return journal.has(std::string(name) + " start"); }));
  }
  ASSERT_TRUE(eventually([&] { return journal.has("early start returns"); }));
  stopInReverse(shutdownList);

  // Each service is stopped only after the one wrapped after it has stopped, and
  // its start returns between its "Stopping" and its "Stopped".
  std::vector<std::string> stopLines;
  for (const auto& line : journal.lines()) {
    if (line.starts_with("Stopping") || line.starts_with("Stopped") ||
        line.ends_with("start returns")) {
      stopLines.push_back(line);
    }
  }
  std::vector<std::string> expected = {"early start returns"};
  for (const char* name : {"early", "control", "B", "A", "writer"}) {
    const std::string n = name;
    expected.push_back("Stopping " + n);
    if (n != "early") expected.push_back(n + " start returns");
    expected.push_back("Stopped " + n);
  }
  EXPECT_EQ(stopLines, expected);
}

TEST(BackgroundServiceDeath, AnExceptionFromStartIsAPanic) {
  class Throws : public Service {
   public:
    std::string name() const override { return "Thrower"; }
    void start() override { throw std::runtime_error("listen failed badly"); }
    void stop() override {}
  };
  EXPECT_EXIT(
      {
        Throws service;
        auto runner = newBackgroundService(service, logInfo());
        runner->stop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(2),
      "level=panic msg=\"Thrower ended with an exception: listen failed badly\"");
}

TEST(BackgroundService, LogInfoWritesInfoEntries) {
  // logInfo() is the logger's info-level operation: the name is put in place,
  // and braces in a name are not taken for placeholders.
  testing::internal::CaptureStderr();
  logInfo()("Starting {}", "Http server ({x}:80)");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("level=info msg=\"Starting Http server ({x}:80)\""), std::string::npos) << out;
}

}  // namespace
}  // namespace orlim
