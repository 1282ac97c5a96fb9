// The survey's thread: one walk at a time, shared by every request that comes
// while it runs, and given up at a deadline or when the survey goes.

#include "status/spacesurvey.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "held_measure.h"

namespace orlim {
namespace {

// What the survey reported, in order.
class Reports {
 public:
  struct Report {
    std::uint64_t walk;
    SpaceFigures figures;
  };
  SpaceSurvey::Finished callback() {
    return [this](std::uint64_t walk, const SpaceFigures& figures) {
      std::lock_guard lock(mutex_);
      reports_.push_back({walk, figures});
      changed_.notify_all();
    };
  }
  // The report number `index` (from 0), once it has come.
  std::optional<Report> await(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, test::kWait, [&] { return reports_.size() > index; })) {
      return std::nullopt;
    }
    return reports_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

TEST(SpaceSurvey, RequestsDuringAWalkShareItAndALaterOneStartsAnother) {
  test::HeldMeasure held;
  Reports reports;
  SpaceSurvey survey(held.measure(), reports.callback());
  const std::uint64_t first = survey.join();
  ASSERT_TRUE(held.awaitWalks(1));
  EXPECT_EQ(survey.join(), first);
  EXPECT_EQ(survey.join(), first);
  held.release(1);
  const auto one = reports.await(0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->walk, first);
  EXPECT_EQ(one->figures.used, 1024u);
  EXPECT_EQ(one->figures.free, 1u << 30);
  EXPECT_FALSE(one->figures.abandoned);

  // The walk is over: the next request starts a new one.
  const std::uint64_t second = survey.join();
  EXPECT_NE(second, first);
  ASSERT_TRUE(held.awaitWalks(2));
  held.release(2);
  const auto two = reports.await(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->walk, second);
  EXPECT_EQ(two->figures.used, 2048u);
  EXPECT_EQ(held.walks(), 2);
}

TEST(SpaceSurvey, AWalkStillRunningAtTheDeadlineIsGivenUpAndSoIsEveryLaterOne) {
  test::HeldMeasure held;  // never let go
  Reports reports;
  SpaceSurvey survey(held.measure(), reports.callback());
  const std::uint64_t first = survey.join();
  ASSERT_TRUE(held.awaitWalks(1));
  survey.abandonAfter(SpaceSurvey::Clock::now());
  const auto one = reports.await(0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->walk, first);
  EXPECT_TRUE(one->figures.abandoned);

  const std::uint64_t second = survey.join();
  const auto two = reports.await(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->walk, second);
  EXPECT_TRUE(two->figures.abandoned);
  EXPECT_EQ(held.walks(), 1);  // not even begun
}

TEST(SpaceSurvey, GoingAwayGivesUpTheWalkInProgress) {
  test::HeldMeasure held;  // never let go
  Reports reports;
  {
    SpaceSurvey survey(held.measure(), reports.callback());
    survey.join();
    ASSERT_TRUE(held.awaitWalks(1));
  }
  const auto report = reports.await(0);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->figures.abandoned);
}

TEST(SpaceSurvey, MeasuresTheFolder) {
  test::TempDir dir;
  dir.write("dump/a.bin", std::string(1536, 'a'));
  Reports reports;
  SpaceSurvey survey(measureFolder((dir / "dump").string()), reports.callback());
  survey.join();
  const auto report = reports.await(0);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->figures.used, 1536u);
  EXPECT_GT(report->figures.free, 0u);
  EXPECT_FALSE(report->figures.abandoned);
}

}  // namespace
}  // namespace orlim
