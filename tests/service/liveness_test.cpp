#include "service/liveness.h"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/servicemanager.h"

namespace orlim {
namespace {

using namespace std::chrono_literals;
using Clock = Liveness::Clock;

// What a fake task does between two looks of the checker, which come every
// 100 ms against a limit of 300 ms.
enum class Step {
  Idle,      // nothing: it stays as it was
  Wait,      // enters a designed blocking call
  Work,      // returns from one, and works on
  WaitWork,  // a whole wait-and-work round between two looks (a batch)
  Start,     // begins (as TaskRun marks it)
  End,       // returns (as TaskRun's end marks it)
};

struct Case {
  const char* name;
  std::vector<Step> steps;        // one per look
  std::vector<bool> wedgedAfter;  // the verdict at each look
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LivenessTable : public testing::TestWithParam<Case> {};

TEST_P(LivenessTable, JudgesATaskByHowLongItWorksNotHowLongItWaits) {
  const Case& c = GetParam();
  ASSERT_EQ(c.steps.size(), c.wedgedAfter.size());
  TaskBeat beat;
  Liveness liveness;
  liveness.watch("Fake task", beat);
  Clock::time_point now{};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    switch (c.steps[i]) {
      case Step::Idle:
        break;
      case Step::Wait:
        beat.waiting();
        break;
      case Step::Work:
        beat.busy();
        break;
      case Step::WaitWork:
        beat.waiting();
        beat.busy();
        break;
      case Step::Start:
        beat.busy();
        break;
      case Step::End:
        beat.waiting();
        break;
    }
    const std::vector<std::string> wedged = liveness.wedged(now, 300ms);
    EXPECT_EQ(!wedged.empty(), c.wedgedAfter[i]) << "look " << i;
    if (!wedged.empty()) {
      EXPECT_EQ(wedged, std::vector<std::string>{"Fake task"});
    }
    now += 100ms;
  }
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, LivenessTable,
    testing::Values(Case{"NeverStarted",
                         {S::Idle, S::Idle, S::Idle, S::Idle, S::Idle},
                         {false, false, false, false, false}},
                    Case{"WaitsForEver",
                         {S::Start, S::Wait, S::Idle, S::Idle, S::Idle, S::Idle, S::Idle},
                         {false, false, false, false, false, false, false}},
                    // Busy at the look at 0 ms and still the same at 300 ms: wedged.
                    Case{"BusyPastTheLimit",
                         {S::Start, S::Idle, S::Idle, S::Idle, S::Idle},
                         {false, false, false, true, true}},
                    Case{"BusyJustShortOfTheLimit",
                         {S::Start, S::Idle, S::Idle, S::Wait, S::Idle},
                         {false, false, false, false, false}},
                    // Busy at every look, but each time after another wait: it moves.
                    Case{
                        "WorksInBatches",
                        {S::Start, S::WaitWork, S::WaitWork, S::WaitWork, S::WaitWork, S::WaitWork},
                        {false, false, false, false, false, false}},
                    Case{"WedgedThenMovesAgain",
                         {S::Start, S::Idle, S::Idle, S::Idle, S::WaitWork, S::Wait, S::Idle},
                         {false, false, false, true, false, false, false}},
                    Case{"WedgedAfterAWait",
                         {S::Start, S::Wait, S::Work, S::Idle, S::Idle, S::Idle},
                         {false, false, false, false, false, true}},
                    Case{"EndedTaskIsNotWedged",
                         {S::Start, S::End, S::Idle, S::Idle, S::Idle, S::Idle},
                         {false, false, false, false, false, false}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(Liveness, NamesOnlyTheWedgedTasksAmongSeveral) {
  TaskBeat waiting, wedged, working;
  waiting.waiting();
  wedged.busy();
  Liveness liveness;
  liveness.watch("Waiting task", waiting);
  liveness.watch("Wedged task", wedged);
  liveness.watch("Working task", working);
  Clock::time_point now{};
  for (int look = 0; look < 5; ++look, now += 100ms) {
    working.waiting();
    working.busy();
    liveness.wedged(now, 300ms);
  }
  EXPECT_EQ(liveness.wedged(now, 300ms), std::vector<std::string>{"Wedged task"});
}

TEST(Liveness, ScopesMarkARunAndAWaitWithin) {
  TaskBeat beat;
  const auto busy = [&] { return (beat.state() & 1) != 0; };
  EXPECT_FALSE(busy());
  {
    TaskRun run(beat);
    EXPECT_TRUE(busy());
    {
      DesignedWait wait(beat);
      EXPECT_FALSE(busy());
    }
    EXPECT_TRUE(busy());
  }
  EXPECT_FALSE(busy());
}

TEST(ServiceNotifier, TicksEverySecondOrAtHalfTheWatchdogInterval) {
  const struct {
    std::chrono::microseconds watchdog;
    std::chrono::microseconds tick;
  } cases[] = {
      {0us, 1s}, {30s, 1s}, {2s, 1s}, {1s, 500ms}, {200ms, 100ms}, {1us, 1ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceNotifier::tickFor(c.watchdog), c.tick) << c.watchdog.count() << " us";
  }
}

// The notifier's loop, simulated: ticks a period apart, each woken late by a
// varying amount, and a keep-alive sent whenever it is due, the next then due
// half an interval later. Two keep-alives must never be further apart than
// half the interval and one tick, however the wake-ups vary.
TEST(ServiceNotifier, KeepAlivesStayHalfAnIntervalApartWhenTicksWakeLate) {
  using Clock = std::chrono::steady_clock;
  const std::chrono::microseconds lateness[] = {0us, 5ms, 1ms, 40ms, 0us, 2ms};
  for (const std::chrono::microseconds interval :
       {std::chrono::microseconds(2s), std::chrono::microseconds(30s),
        std::chrono::microseconds(200ms)}) {
    const std::chrono::microseconds tick = ServiceNotifier::tickFor(interval);
    const Clock::time_point start{};
    Clock::time_point due{};
    Clock::time_point last = start;
    std::chrono::microseconds widest{};
    for (int i = 0; i < 200; ++i) {
      const Clock::time_point now = start + i * tick + lateness[i % std::size(lateness)];
      if (!ServiceNotifier::keepAliveDue(now, due, tick)) continue;
      if (i > 0)
        widest =
            std::max(widest, std::chrono::duration_cast<std::chrono::microseconds>(now - last));
      last = now;
      due = now + interval / 2;
    }
    EXPECT_LE(widest, interval / 2 + tick) << interval.count() << " us";
    EXPECT_LT(widest, interval) << interval.count() << " us";
  }
}

}  // namespace
}  // namespace orlim
