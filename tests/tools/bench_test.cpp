// The benchmark's own logic, apart from any speed: the check of the frame
// stream each client receives, the percentiles, the per-phase figures, the
// figures of the slow-consumer scenarios, of the replay pace, of the
// comparison with ncat and of the scaling table, and the JSON list.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include "orlim-bench/framecheck.h"
#include "orlim-bench/lagwatch.h"
#include "orlim-bench/replayreport.h"
#include "orlim-bench/report.h"
#include "orlim-bench/slowreport.h"
#include "orlim-bench/versusreport.h"
#include "simframes.h"

namespace orlim::bench {
namespace {

// Frames as the simulator sends them, of a type the checks do not look at.
const test::SimFrames kSim{134};
using test::upTo;

// Feeds the same bytes in pieces of many sizes, each piece with the same time 5000, so neither the
// verdict nor the latencies may depend on where the stream was cut.
TEST(FrameCheckerTest, AcceptsTheSimulatorsFramesHoweverTheStreamIsCut) {
  // 300 frames: the frame number wraps past 255 in body byte 8.
  for (std::size_t body : {9, 64, 1024}) {
    // Nine is the smallest body that has a byte 8, and there that byte is also the last one, so
    // the two checks meet on one byte.
    const auto stream = kSim.stream(upTo(300), body);
    // A frame is its body and 8 bytes of header. Pieces of 1 and 7 bytes cut the header itself,
    // body + 8 gives one frame per piece, and 4096 holds many small frames at once: 240 whole ones
    // of 17 bytes, and a part of the next.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{17}, body + 8,
                              std::size_t{4096}, stream.size()}) {
      SCOPED_TRACE("body " + std::to_string(body) + ", chunk " + std::to_string(chunk));
      FrameChecker checker(body);
      std::vector<std::int64_t> latencies;
      for (std::size_t at = 0; at < stream.size(); at += chunk) {
        // The last piece is whatever is left, which may be shorter than the chunk.
        const std::size_t n = std::min(chunk, stream.size() - at);
        ASSERT_TRUE(checker.feed(stream.data() + at, n, 5000, latencies)) << checker.error();
      }
      EXPECT_EQ(checker.frames(), 300u);
      EXPECT_TRUE(checker.atFrameBoundary());
      ASSERT_EQ(latencies.size(), 300u);
      // A latency is the feed time less the time stamped in the frame. The stamps run from 1000
      // for frame 0 to 1299 for frame 299, so the latencies fall from 4000 to 3701.
      EXPECT_EQ(latencies.front(), 5000 - 1000);
      EXPECT_EQ(latencies.back(), 5000 - 1299);
    }
  }
}

// Without the restart the second pass would fail at once, because frame 3 is due and frame 0
// comes. The frame count starts over and ends at 3, while the latency list belongs to the caller
// and grows to 6.
TEST(FrameCheckerTest, CountsFromZeroAgainAfterARestart) {
  const auto stream = kSim.stream(upTo(3), 64);
  FrameChecker checker(64);
  std::vector<std::int64_t> latencies;
  ASSERT_TRUE(checker.feed(stream.data(), stream.size(), 2000, latencies));
  checker.restart();
  ASSERT_TRUE(checker.feed(stream.data(), stream.size(), 2000, latencies)) << checker.error();
  EXPECT_EQ(checker.frames(), 3u);
  EXPECT_EQ(latencies.size(), 6u);
}

TEST(FrameCheckerTest, FindsLostRepeatedReorderedCutAndWrongFrames) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> stream;
    std::string error;
  };
  // The checker goes by lengths, so the cut frame takes the first 10 bytes of the next one as its
  // tail. Its byte 8 is intact and the order looks right; the fault shows in its last place, where
  // body byte 1 of the third frame now stands.
  std::vector<std::uint8_t> cut = kSim.stream(upTo(2), 64);
  cut.resize(cut.size() - 10);  // the second frame loses its tail...
  const auto third = kSim.frame(2, 64, 0);
  cut.insert(cut.end(), third.begin(), third.end());  // ...and the next one follows at once
  std::vector<std::uint8_t> lastByte = kSim.stream(upTo(2), 64);
  // Flipping all the bits makes the byte wrong whatever its right value is.
  lastByte.back() ^= 0xFF;
  std::vector<std::uint8_t> otherLength = kSim.stream(upTo(1), 64);
  // Number 1 is the one due, so the length is the only thing wrong with this frame.
  const auto longer = kSim.frame(1, 65, 0);
  otherLength.insert(otherLength.end(), longer.begin(), longer.end());

  // The number in a message is the count of good frames before the fault, from 0: for 0, 2, 1 it
  // is frame 1. Body byte 8 is 8 more than the frame's number in these short streams, so a lost
  // frame 2 shows as 11 (frame 3) where 10 was due.
  const std::vector<Case> cases = {
      {"lost", kSim.stream({0, 1, 3}, 64), "frame 2: out of order: body byte 8 is 11, expected 10"},
      {"repeated", kSim.stream({0, 1, 1}, 64), "frame 2: out of order"},
      {"reordered", kSim.stream({0, 2, 1}, 64), "frame 1: out of order"},
      {"cut", cut, "frame 1: last body byte wrong"},
      {"last byte", lastByte, "frame 1: last body byte wrong"},
      {"length", otherLength, "frame 1: body length 65, expected 64"},
      {"first is not 0", kSim.stream({1, 2}, 64), "frame 0: out of order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameChecker checker(64);
    std::vector<std::int64_t> latencies;
    EXPECT_FALSE(checker.feed(c.stream.data(), c.stream.size(), 0, latencies));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test,
    // and a case may leave out the end of the message.
    EXPECT_EQ(checker.error().rfind(c.error, 0), 0u) << checker.error();
    // A checker that found a fault takes nothing more.
    const auto good = kSim.frame(checker.frames(), 64, 0);
    // The frame offered is the one due by the count, so its number gives no reason to refuse it;
    // the refusal has to come from the remembered fault.
    EXPECT_FALSE(checker.feed(good.data(), good.size(), 0, latencies));
  }
}

// The nearest rank is p percent of the count, rounded up and counted from 1, so the result is a
// value from the list and not a mean. For {1, 2}, p50 has rank 1 and gives 1, while p99 has rank
// 1.98, rounded up to 2, and gives 2.
TEST(ReportTest, NearestRankPercentiles) {
  struct Case {
    std::vector<std::int64_t> sorted;
    double p;
    std::optional<std::int64_t> expected;
  };
  std::vector<std::int64_t> hundred, thousand;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  for (int i = 1; i <= 1000; ++i) thousand.push_back(i);
  // The p99.9 of a thousand values has rank 999 exactly, so a rounding error in the product must
  // not push it up to 1000. The empty list has no percentile at all.
  const std::vector<Case> cases = {
      {{}, 50, std::nullopt}, {{7}, 50, 7},        {{7}, 99, 7},          {{7}, 100, 7},
      {{1, 2}, 50, 1},        {{1, 2}, 99, 2},     {hundred, 50, 50},     {hundred, 99, 99},
      {hundred, 100, 100},    {thousand, 99, 990}, {thousand, 99.9, 999}, {thousand, 100, 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentile(c.sorted, c.p), c.expected) << c.sorted.size() << " values, p" << c.p;
  }
}

TEST(ReportTest, PhaseFiguresAreTheSlowestClientsAndPoolLatencies) {
  std::vector<Received> received(2);
  // The rate counts the gaps between frames, not the frames: 1001 frames have 1000 gaps, which
  // took the first client 1 s and the second 2 s.
  received[0].frames = received[1].frames = 1001;
  received[0].firstNs = 1'000'000'000;
  received[0].lastNs = 2'000'000'000;  // 1000 frames per second
  received[1].firstNs = 1'000'000'000;
  received[1].lastNs = 3'000'000'000;  // 500 frames per second
  for (int i = 1; i <= 100; ++i) received[0].latencies.push_back(i * 1000);
  for (int i = 101; i <= 200; ++i) received[1].latencies.push_back(i * 1000);
  std::string error;
  const Delivery d = summarize(received, 1001, 1016, error);
  EXPECT_EQ(error, "");
  ASSERT_TRUE(d.framesPerSecond);
  // The slower client sets the figure; the mean of the two would be 750.
  EXPECT_DOUBLE_EQ(*d.framesPerSecond, 500);
  // The body of 1016 bytes and its 8 bytes of header make 1024 bytes per frame, so 500 frames per
  // second are 0.512 MB per second.
  EXPECT_DOUBLE_EQ(*d.mbPerSecond, 500 * 1024 / 1e6);
  // Both clients' latencies form one list of 200 values, from 1000 to 200000 ns. Rank 100 gives
  // 100 us and rank 198 gives 198 us; the first client alone would have a median of 50.
  EXPECT_DOUBLE_EQ(*d.p50Us, 100);
  EXPECT_DOUBLE_EQ(*d.p99Us, 198);
  EXPECT_DOUBLE_EQ(*d.maxUs, 200);
}

TEST(ReportTest, APhaseWithAShortOrFaultyClientHasNoFigures) {
  std::vector<Received> shortOne(2);
  shortOne[0].frames = 10;
  shortOne[1].frames = 9;
  std::string error;
  // One short client voids the figures of the whole phase, although the other one received all its
  // frames.
  EXPECT_FALSE(summarize(shortOne, 10, 64, error).framesPerSecond);
  EXPECT_EQ(error, "client 2: 9 of 10 frames");

  std::vector<Received> faulty(1);
  faulty[0].frames = 4;
  faulty[0].error = "frame 4: out of order";
  // The string is used again, so the first message is removed before the next check.
  error.clear();
  EXPECT_FALSE(summarize(faulty, 10, 64, error).p99Us);
  // Clients are numbered from 1 but frames from 0: four good frames are frames 0 to 3, and the
  // fault is in frame 4.
  EXPECT_EQ(error, "client 1: 4 of 10 frames: frame 4: out of order");
}

TEST(ReportTest, JsonListHasExactlyTheAgreedKeys) {
  Row full;
  // The quotes and the backslash must be escaped, or the list would not parse and give the same
  // name back.
  full.name = "1KiB/8c \"quoted\"\\";
  full.clients = 8;
  full.bodyBytes = 1024;
  full.control = true;
  full.rate = 10000;
  // In order: frames per second, MB per second, then p50, p99 and the largest latency in
  // microseconds.
  full.relay = {9999.6, 10.3, 50.04, 700.0, 1500.0};
  full.cpuSecondsPerMFrame = 12.345;
  full.rssMiB = 5.5;
  full.directFramesPerSecond = 20000;
  full.peerFramesPerSecond = 15000;
  Row empty;
  empty.name = "64B/1c";
  empty.clients = 1;
  empty.bodyBytes = 64;

  const boost::json::value parsed = boost::json::parse(toJson({full, empty}));
  const auto& list = parsed.as_array();
  ASSERT_EQ(list.size(), 2u);
  const std::vector<std::string> keys = {"name",
                                         "clients",
                                         "body_bytes",
                                         "dump",
                                         "control",
                                         "rate",
                                         "frames_per_s_per_client",
                                         "mb_per_s_per_client",
                                         "p50_us",
                                         "p99_us",
                                         "max_us",
                                         "cpu_s_per_mframe",
                                         "rss_mib",
                                         "direct_frames_per_s",
                                         "ratio",
                                         "peer_frames_per_s"};
  // A parsed object keeps its keys in the order of the text, so this comparison fixes their order
  // as well as their names.
  for (const auto& item : list) {
    std::vector<std::string> got;
    for (const auto& kv : item.as_object()) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
  }
  const auto& a = list[0].as_object();
  EXPECT_EQ(a.at("name").as_string(), "1KiB/8c \"quoted\"\\");
  EXPECT_EQ(a.at("clients").to_number<int>(), 8);
  EXPECT_EQ(a.at("control").as_bool(), true);
  EXPECT_EQ(a.at("rate").to_number<double>(), 10000);
  // Figures are rounded when written: 9999.6 becomes 10000, the ratio 9999.6 / 20000 becomes 0.5,
  // and the p50 of 50.04 becomes 50.0.
  EXPECT_EQ(a.at("frames_per_s_per_client").to_number<double>(), 10000);
  EXPECT_DOUBLE_EQ(a.at("ratio").to_number<double>(), 0.5);
  EXPECT_DOUBLE_EQ(a.at("p50_us").to_number<double>(), 50.0);

  const auto& b = list[1].as_object();
  // A row whose rate was not set says "max" in place of a number, so a reader must accept both
  // kinds of value.
  EXPECT_EQ(b.at("rate").as_string(), "max");
  EXPECT_EQ(b.at("dump").as_bool(), true);
  for (const char* missing :
       {"frames_per_s_per_client", "p99_us", "cpu_s_per_mframe", "ratio", "peer_frames_per_s"}) {
    // A figure that was not measured stays in the row as null, which keeps the keys the same for
    // every row. The ratio is null too, since it has no direct rate to divide by.
    EXPECT_TRUE(b.at(missing).is_null()) << missing;
  }
}

// Samples every 100 ms from `startNs`, each client's counts in turn.
std::vector<Sample> samplesOf(std::uint64_t startNs,
                              const std::vector<std::vector<std::uint64_t>>& counts) {
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    samples.push_back({startNs + i * 100'000'000, counts[i]});
  }
  return samples;
}

TEST(SlowReportTest, SlowestRateSpansTheStretchAndOnlyWhileFramesFlow) {
  // At 0, 0.1, 0.2, 0.3 s: client 2 is the slower one from 0.1 s on.
  const auto samples = samplesOf(0, {{0, 0}, {100, 100}, {200, 150}, {300, 200}});
  struct Case {
    const char* what;
    std::uint64_t fromNs, toNs, count;
    std::optional<double> fps;
  };
  // Each figure is the lower of the two clients' rates. From 0.1 to 0.3 s client 1 gains 200
  // frames and client 2 gains 100, so the result is 100 / 0.2 s = 500; the stretch from 0.15 to
  // 0.25 s widens to the same two samples. With a count of 300, client 1 has everything at 0.3 s,
  // and its rate could include time spent idle.
  const std::vector<Case> cases = {
      {"on samples", 100'000'000, 300'000'000, 1000, 500.0},
      {"between samples: the samples around the stretch", 150'000'000, 250'000'000, 1000, 500.0},
      {"the whole", 0, 300'000'000, 1000, 2000.0 / 3},
      {"past the last sample", 100'000'000, 400'000'000, 1000, std::nullopt},
      {"a client had every frame: idle time inside", 0, 300'000'000, 300, std::nullopt},
      {"an empty stretch", 100'000'000, 100'000'000, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = slowestRate(samples, c.fromNs, c.toNs, c.count);
    // This stops the test on a mismatch, because the comparison below reads both optionals.
    ASSERT_EQ(got.has_value(), c.fps.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.fps);
    }
  }
  EXPECT_FALSE(slowestRate({}, 0, 1, 10));
  EXPECT_FALSE(slowestRate(samplesOf(10, {{0, 0}, {100, 100}}), 0, 50'000'000, 1000))
      << "a stretch that begins before the first sample";
}

TEST(SlowReportTest, LaggingShareComparesTheSameStretchOfThePhaseAlone) {
  // Alone: the first frame at 5.1 s, then 100 frames per 100 ms, slower after 0.2 s.
  const auto alone =
      samplesOf(5'000'000'000, {{0, 0}, {10, 10}, {110, 110}, {210, 210}, {260, 260}});
  // With the laggard: the first frame at 1.1 s, 80 frames per 100 ms.
  const auto with = samplesOf(1'000'000'000, {{0, 0}, {5, 5}, {85, 85}, {165, 165}, {245, 245}});
  LagWatch watch;
  watch.started = true;
  watch.firstNs = 1'100'000'000;
  watch.endNs = 1'300'000'000;
  // The stretch runs from the laggard's first frame at 1.1 s to its end at 1.3 s: 165 - 5 = 160
  // frames in 0.2 s, or 800 per second. The phase alone is measured from its own first frame, 5.1
  // to 5.3 s: 210 - 10 = 200 frames, or 1000 per second.
  LagRates r = lagRates(alone, with, watch, 0, 1000, 123.0);
  ASSERT_TRUE(r.lagging && r.share);
  EXPECT_DOUBLE_EQ(*r.lagging, 800.0);
  EXPECT_DOUBLE_EQ(*r.share, 0.8);  // 1000 frames/s alone over the same first 0.2 s

  // From 0.1 s after its first frame: alone, 0.2 to 0.4 s gave 750 frames/s.
  watch.endNs = 1'400'000'000;
  // Skipping 0.1 s moves both stretches: with the laggard, 245 - 85 = 160 frames from 1.2 to 1.4
  // s; alone, 260 - 110 = 150 frames from 5.2 to 5.4 s.
  r = lagRates(alone, with, watch, 100'000'000, 1000, 123.0);
  EXPECT_DOUBLE_EQ(*r.lagging, 800.0);
  EXPECT_DOUBLE_EQ(*r.share, 800.0 / 750);

  // The phase alone had ended by then: its whole-phase rate is the reference.
  r = lagRates(alone, with, watch, 100'000'000, 250, 400.0);
  // With a count of 250 the phase alone, at 260, is past its end, while the run with the laggard,
  // at 245, is not. The last argument therefore serves as the reference: 800 / 400.
  EXPECT_DOUBLE_EQ(*r.share, 2.0);

  // Frozen: nothing while it lagged.
  const auto frozen = samplesOf(1'000'000'000, {{0, 0}, {50, 50}, {50, 50}, {50, 50}, {50, 50}});
  // The counts stand at 50 from 1.2 to 1.4 s. That is a measured rate of 0, which must stay
  // distinct from having no figure.
  r = lagRates(alone, frozen, watch, 100'000'000, 1000, 123.0);
  EXPECT_DOUBLE_EQ(*r.lagging, 0.0);
  EXPECT_DOUBLE_EQ(*r.share, 0.0);

  // No frame reached it, or it ended before the stretch began: no figures.
  EXPECT_FALSE(lagRates(alone, with, LagWatch{}, 0, 1000, 123.0).lagging);
  // The stretch would begin 0.3 s after 1.1 s, which is 1.4 s, the very end of the watch, so
  // nothing is left to measure.
  EXPECT_FALSE(lagRates(alone, with, watch, 300'000'000, 1000, 123.0).lagging);
}

TEST(SlowReportTest, RowTakesTheMedianRunsTheLongestDropAndEveryLoss) {
  auto run = [](double ref, double others, double p99, std::optional<double> lag,
                std::uint64_t dropNs, std::string end, std::uint64_t lost) {
    LagRun r;
    r.reference.framesPerSecond = ref;
    r.others.framesPerSecond = others;
    r.others.p99Us = p99;
    r.lag.lagging = lag;
    // The share follows from the rate, 80 giving 0.8, so the row's share shows which run it was
    // taken from.
    if (lag) r.lag.share = *lag / 100;
    r.watch.started = true;
    r.watch.firstNs = 1'000'000'000;
    r.watch.endNs = r.watch.firstNs + dropNs;
    r.watch.end = std::move(end);
    r.lost = lost;
    return r;
  };
  SlowRow row;
  addRuns({run(100, 90, 11, 80.0, 520'000'000, "timeout", 0),
           run(120, 70, 22, std::nullopt, 610'000'000, "timeout", 2),
           run(110, 95, 33, 85.0, 900'000'000, "left", 1)},
          row);
  // Each figure picks its own median run: 110 is from the third run and 90 from the first. The
  // share checked below, 90 / 110, is thus a ratio of medians and not the share of one run.
  EXPECT_EQ(row.reference.framesPerSecond, 110);
  EXPECT_EQ(row.others.framesPerSecond, 90);
  // The middle one of the three p99 values would be 22, so this tells the two ways of choosing
  // apart.
  EXPECT_EQ(row.others.p99Us, 11);          // the latency of the same run as its rate
  // Ordered as missing, 80, 85, the middle one is 80.
  EXPECT_EQ(row.lagFramesPerSecond, 80.0);  // a missing figure counts lowest
  ASSERT_TRUE(row.dropSeconds);
  EXPECT_DOUBLE_EQ(*row.dropSeconds, 0.61);  // a run that was not dropped has no drop time
  // Each kind of end is named once, in the order of first appearance, although two runs ended by
  // timeout.
  EXPECT_EQ(row.end, "timeout/left");
  // Losses are added up over all the runs, 0 + 2 + 1, since a median would hide them.
  EXPECT_EQ(row.lost, 3u);
  EXPECT_NEAR(*row.share(), 90.0 / 110, 1e-12);
  EXPECT_EQ(row.lagShare, 0.8);

  // No runs must give empty figures, not zeros that would read as measurements.
  SlowRow none;
  addRuns({}, none);
  EXPECT_FALSE(none.others.framesPerSecond);
  EXPECT_FALSE(none.dropSeconds);
  EXPECT_FALSE(none.share());
  EXPECT_EQ(none.end, "");
}

TEST(SlowReportTest, JsonObjectHasExactlyTheAgreedKeys) {
  SlowRow full;
  full.name = "slow/stalled";
  full.keys = "sendTimeout 500ms, maxBacklog 1GiB";
  full.clients = 10;
  full.bodyBytes = 1024;
  full.runs = 3;
  full.others = {95000, 97.6, 100, 2000, 3000};
  full.reference = {100000, 102.7, 90, 1500, 2500};
  full.lagFramesPerSecond = 96000;
  full.lagShare = 0.96;
  full.dropSeconds = 0.5123;
  full.end = "timeout";
  full.lost = 0;
  full.rssMiB = 80.25;
  SlowRow empty;
  empty.name = "slow/reader";
  empty.rate = 10000;

  const boost::json::value parsed =
      boost::json::parse(jsonList({jsonObject(full), jsonObject(empty)}));
  const auto& list = parsed.as_array();
  ASSERT_EQ(list.size(), 2u);
  const std::vector<std::string> keys = {"name",
                                         "keys",
                                         "clients",
                                         "body_bytes",
                                         "rate",
                                         "runs",
                                         "frames_per_s_per_client",
                                         "reference_frames_per_s",
                                         "share",
                                         "lagging_frames_per_s",
                                         "lagging_share",
                                         "p50_us",
                                         "p99_us",
                                         "max_us",
                                         "reference_p99_us",
                                         "drop_s",
                                         "end",
                                         "lost",
                                         "rss_mib"};
  for (const auto& item : list) {
    std::vector<std::string> got;
    for (const auto& kv : item.as_object()) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
  }
  const auto& a = list[0].as_object();
  EXPECT_EQ(a.at("keys").as_string(), "sendTimeout 500ms, maxBacklog 1GiB");
  EXPECT_EQ(a.at("rate").as_string(), "max");
  // This share is worked out from the two rates, 95000 / 100000, while the lagging share is a
  // stored field and is written as given.
  EXPECT_DOUBLE_EQ(a.at("share").to_number<double>(), 0.95);
  EXPECT_DOUBLE_EQ(a.at("lagging_share").to_number<double>(), 0.96);
  // Seconds are written to three decimals, so 0.5123 becomes 0.512.
  EXPECT_DOUBLE_EQ(a.at("drop_s").to_number<double>(), 0.512);
  // No loss is a result of its own and is written as 0, unlike the missing figures of the other
  // row.
  EXPECT_EQ(a.at("lost").to_number<int>(), 0);
  const auto& b = list[1].as_object();
  EXPECT_EQ(b.at("rate").to_number<double>(), 10000);
  for (const char* missing : {"frames_per_s_per_client", "share", "lagging_frames_per_s", "p99_us",
                              "drop_s", "rss_mib"}) {
    EXPECT_TRUE(b.at(missing).is_null()) << missing;
  }
}

// Lateness counts from the first frame's arrival; a frame is early only when
// it came before its offset counted from the moment before the link was made
// (frame 1 here is early against the first arrival, not against that).
TEST(ReplayReportTest, LatenessFromTheFirstArrivalEarlyFromTheLink) {
  constexpr std::int64_t ms = 1'000'000;
  const std::vector<std::int64_t> offsets = {0, 10 * ms, 20 * ms, 1000 * ms};  // at speed 2: /2
  const std::int64_t linked = 100 * ms;
  const std::vector<std::int64_t> arrivals = {101 * ms, 105 * ms + ms / 2, 108 * ms, 613 * ms};
  ReplayRow row;
  summarizeReplay(offsets, arrivals, linked, 2, row);
  EXPECT_EQ(row.frames, 4u);
  ASSERT_TRUE(row.p50Ms && row.p99Ms && row.maxMs && row.minMs && row.seconds);
  // Lateness: 0, -0.5, -3 and 12 ms.
  EXPECT_DOUBLE_EQ(*row.p50Ms, -0.5);
  // In order, the four are -3, -0.5, 0 and 12 ms. By nearest rank p50 is the second of them and
  // p99 the fourth, which with so few frames is also the maximum.
  EXPECT_DOUBLE_EQ(*row.p99Ms, 12);
  EXPECT_DOUBLE_EQ(*row.maxMs, 12);
  EXPECT_DOUBLE_EQ(*row.minMs, -3);
  // At speed 2 the frames are due after 0, 5, 10 and 500 ms. Counted from the link they came after
  // 1, 5.5, 8 and 513 ms, so the third alone, 8 against 10, is early.
  EXPECT_EQ(row.early, 1u);
  // The frame that came 12 ms late is the one left out.
  EXPECT_EQ(row.within10Ms, 3u);
  // This is the time from the first arrival to the last, 613 - 101 = 512 ms, without the wait
  // between link and first frame.
  EXPECT_DOUBLE_EQ(*row.seconds, 0.512);

  // A replay that delivered nothing still gets a row, with a count of 0 and empty figures.
  ReplayRow none;
  summarizeReplay(offsets, {}, linked, 1, none);
  EXPECT_EQ(none.frames, 0u);
  EXPECT_FALSE(none.p50Ms);
}

TEST(ReplayReportTest, JsonObjectHasExactlyTheAgreedKeys) {
  ReplayRow full;
  full.name = "replay/x2";
  full.speed = 2;
  full.frames = full.expected = 266;
  full.recordedSpanMs = 2999;
  full.p50Ms = 0.16;
  full.p99Ms = 3.9;
  full.maxMs = 4.0;
  full.minMs = 0;
  full.within10Ms = 266;
  full.seconds = 1.5;
  ReplayRow empty;
  empty.name = "replay/x1";

  const boost::json::value parsed =
      boost::json::parse(jsonList({jsonObject(full), jsonObject(empty)}));
  const auto& list = parsed.as_array();
  ASSERT_EQ(list.size(), 2u);
  const std::vector<std::string> keys = {"name",
                                         "speed",
                                         "frames",
                                         "expected_frames",
                                         "recorded_span_ms",
                                         "lateness_p50_ms",
                                         "lateness_p99_ms",
                                         "lateness_max_ms",
                                         "lateness_min_ms",
                                         "frames_early",
                                         "frames_within_10ms",
                                         "seconds"};
  for (const auto& item : list) {
    std::vector<std::string> got;
    for (const auto& kv : item.as_object()) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
  }
  const auto& a = list[0].as_object();
  EXPECT_DOUBLE_EQ(a.at("speed").to_number<double>(), 2);
  EXPECT_DOUBLE_EQ(a.at("lateness_p99_ms").to_number<double>(), 3.9);
  EXPECT_EQ(a.at("frames_early").to_number<int>(), 0);
  const auto& b = list[1].as_object();
  for (const char* missing : {"lateness_p50_ms", "lateness_max_ms", "seconds"}) {
    EXPECT_TRUE(b.at(missing).is_null()) << missing;
  }
}

TEST(VersusReportTest, SpreadIsTheMedianAndRangeOfTheMeasuredRuns) {
  struct Case {
    std::vector<std::optional<double>> runs;
    std::optional<double> median, min, max;
  };
  const std::vector<Case> cases = {
      {{5.0, 1.0, 3.0}, 3.0, 1.0, 5.0},
      {{4.0, 1.0, 2.0, 8.0}, 3.0, 1.0, 8.0},               // an even number: the middle two's mean
      {{std::nullopt, 7.0, std::nullopt}, 7.0, 7.0, 7.0},  // a failed run counts not at all
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{std::nullopt}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Spread s = spreadOf(cases[i].runs);
    EXPECT_EQ(s.median, cases[i].median) << i;
    EXPECT_EQ(s.min, cases[i].min) << i;
    EXPECT_EQ(s.max, cases[i].max) << i;
  }
  // The lower value comes first, whatever the order of the runs. 1.25 is exact in binary and lies
  // halfway, so it goes to the even digit, 1.2.
  EXPECT_EQ(rangeCell(spreadOf({2.0, 1.25}), 1), "1.2..2.0");
  EXPECT_EQ(rangeCell(Spread{}, 0), "-");
}

// Five runs of each, one ncat run failed: the ratio is of the medians, the
// failed run is left out of ncat's figures, and the row says what failed.
VersusRow versusRow() {
  VersusRow r;
  r.name = "vs/1KiB/8c/batch";
  r.clients = 8;
  r.bodyBytes = 1024;
  r.simBatch = 64;
  for (double fps : {120000.0, 100000.0, 140000.0, 110000.0, 130000.0}) {
    r.relay.add({fps, 1.0, 40.0, 400.0, 900.0}, 4.0, 9.5);
  }
  // The 0.0 only marks the failed run and is never added as a rate. The other four, in order
  // 80000, 90000, 100000 and 110000, have the median 95000.
  for (double fps : {100000.0, 90000.0, 0.0, 80000.0, 110000.0}) {
    if (fps == 0) {
      // The failed run is added with empty figures so that it keeps its place in the list of runs.
      r.ncat.add({}, std::nullopt, std::nullopt);
    } else {
      r.ncat.add({fps, 1.0, 50.0, 2000.0, 3000.0}, 4.5, 2.0);
    }
  }
  r.error = "ncat: client 3: 10 of 100000 frames";
  return r;
}

TEST(VersusReportTest, RowComparesTheMediansAndKeepsEveryRun) {
  const VersusRow r = versusRow();
  ASSERT_TRUE(r.ratio());
  // Counting the failed run as 0 would lower ncat's median to 90000 and lift the ratio from 1.26
  // to 1.33.
  EXPECT_DOUBLE_EQ(*r.ratio(), 120000.0 / 95000.0);
  const std::string line = versusTableLine(r);
  EXPECT_NE(line.find("100000..140000"), std::string::npos) << line;
  EXPECT_NE(line.find("80000..110000"), std::string::npos) << line;
  EXPECT_NE(line.find("1.26"), std::string::npos) << line;
  EXPECT_NE(line.find("! ncat: client 3"), std::string::npos) << line;

  const boost::json::value parsed = boost::json::parse(jsonList({jsonObject(r)}));
  const auto& row = parsed.as_array()[0].as_object();
  std::vector<std::string> got;
  for (const auto& kv : row) got.emplace_back(kv.key());
  EXPECT_EQ(got, (std::vector<std::string>{"name", "clients", "body_bytes", "rate", "sim_batch",
                                           "runs", "ratio", "relay", "ncat"}));
  EXPECT_EQ(row.at("rate").as_string(), "max");
  EXPECT_EQ(row.at("runs").to_number<int>(), 5);
  const std::vector<std::string> sideKeys = {"frames_per_s_per_client",
                                             "frames_per_s_min",
                                             "frames_per_s_max",
                                             "cpu_s_per_mframe",
                                             "cpu_min",
                                             "cpu_max",
                                             "p50_us",
                                             "p99_us",
                                             "p99_min_us",
                                             "p99_max_us",
                                             "max_us",
                                             "rss_mib",
                                             "runs_frames_per_s",
                                             "runs_cpu_s_per_mframe",
                                             "runs_p99_us"};
  for (const char* side : {"relay", "ncat"}) {
    std::vector<std::string> keys;
    for (const auto& kv : row.at(side).as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, sideKeys) << side;
  }
  const auto& ncat = row.at("ncat").as_object();
  EXPECT_EQ(ncat.at("frames_per_s_per_client").to_number<double>(), 95000);
  // All five runs are listed, and the null at index 2 shows which one failed, although the median
  // ignores it.
  EXPECT_EQ(ncat.at("runs_frames_per_s").as_array().size(), 5u);
  EXPECT_TRUE(ncat.at("runs_frames_per_s").as_array()[2].is_null());
  EXPECT_DOUBLE_EQ(row.at("relay").as_object().at("cpu_s_per_mframe").to_number<double>(), 4.0);
}

TEST(VersusReportTest, ScaleRowShowsTheCostPerClientFrame) {
  ScaleRow r;
  r.name = "scale/512c";
  r.clients = 512;
  r.bodyBytes = 256;
  r.pacedRate = 2000;
  r.paced = {2000.0, 0.5, 100.0, 800.0, 5000.0};
  r.pacedCpu = 256.0;
  r.rssMiB = 20.0;
  // The latencies are left empty here; those of the row come from the paced run. The CPU figures
  // are out of order, so their median, 768, is not simply the middle run's.
  for (double cpu : {512.0, 1024.0, 768.0}) r.full.add({1500.0, 0.4, {}, {}, {}}, cpu, 20.0);
  // 768 s per million frames to 512 clients: 1.5 s per million client-frames.
  const boost::json::value parsed = boost::json::parse(jsonList({jsonObject(r)}));
  const auto& row = parsed.as_array()[0].as_object();
  EXPECT_DOUBLE_EQ(row.at("cpu_s_per_mframe").to_number<double>(), 768);
  EXPECT_DOUBLE_EQ(row.at("cpu_s_per_mclient_frame").to_number<double>(), 1.5);
  // The paced run has its own cost, divided in the same way: 256 / 512 = 0.5.
  EXPECT_DOUBLE_EQ(row.at("paced_cpu_s_per_mclient_frame").to_number<double>(), 0.5);
  EXPECT_DOUBLE_EQ(row.at("paced_p99_us").to_number<double>(), 800);
  EXPECT_EQ(row.at("runs_cpu_s_per_mframe").as_array().size(), 3u);
  const std::string line = scaleTableLine(r);
  EXPECT_NE(line.find("1.500"), std::string::npos) << line;
  EXPECT_NE(line.find("800"), std::string::npos) << line;
  // Without runs there is no CPU figure to divide by the clients, so the result is null and not 0.
  ScaleRow none;
  none.name = "scale/1c";
  EXPECT_TRUE(
      boost::json::parse(jsonObject(none)).as_object().at("cpu_s_per_mclient_frame").is_null());
}

}  // namespace
}  // namespace orlim::bench
