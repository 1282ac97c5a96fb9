// The metrics text: the exposition format's escaping and values, a small
// relay's text against a fixture, the process figures from /proc, and
// promtool's verdict on a text in which every metric is present.

#include "status/metrics.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "e2e.h"
#include "promtool.h"
#include "status/exposition.h"
#include "status/processstats.h"

namespace orlim {
namespace {

TEST(Exposition, LabelValuesAreEscapedAndKeptValidUtf8) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"connection refused", "connection refused"},
      {R"(say "no")", R"(say \"no\")"},
      {R"(C:\radar)", R"(C:\\radar)"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tstays", "tab\tstays"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},        // valid UTF-8 as it is
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},        // not UTF-8: U+FFFD
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},  // a sequence cut short
      {"\\\"\n", R"(\\\"\n)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(Exposition, HelpEscapesBackslashAndLineFeedOnly) {
  EXPECT_EQ(escapeHelp("a \"b\" \\ c\nd"), "a \"b\" \\\\ c\\nd");
}

TEST(Exposition, ValuesAreShortestDecimalsOrTheFormatsWords) {
  EXPECT_EQ(formatValue(0.0), "0");
  EXPECT_EQ(formatValue(2.25), "2.25");
  EXPECT_EQ(formatValue(1700000000.5), "1700000000.5");
  EXPECT_EQ(formatValue(0.1), "0.1");
  EXPECT_EQ(formatValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(formatValue(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(formatValue(std::nan("")), "NaN");
}

TEST(Exposition, SamplesWithAndWithoutLabels) {
  Exposition out;
  out.family("a_total", "counter", "Some help.");
  out.sample("a_total", {}, std::uint64_t{18446744073709551615u});
  out.sample("a_total", {{"x", "1"}, {"y", "q\""}}, 0.5);
  EXPECT_EQ(out.text(),
            "# HELP a_total Some help.\n# TYPE a_total counter\n"
            "a_total 18446744073709551615\n"
            "a_total{x=\"1\",y=\"q\\\"\"} 0.5\n");
}

// A snapshot with every metric present and values that tell them apart.
MetricsSnapshot fullSnapshot() {
  MetricsSnapshot s;
  s.radar.up = true;
  s.radar.attempts = 3;
  s.radar.established = 2;
  s.radar.losses = 1;
  s.radar.frames[16] = 5;
  s.radar.bytes[16] = 80;
  s.radar.frames[200] = 1;
  s.radar.bytes[200] = 9;
  s.radar.framesWritten = 2;
  s.radar.bytesWritten = 20;
  s.radar.lastFrameSeconds = 1700000000.5;
  s.radar.lastError = "dial tcp \"radar\\1\":9000: connection refused\nagain";
  BroadcastStats port;
  port.clients = 2;
  port.accepted = 4;
  port.refusedNotAllowed = 1;
  port.refusedMaxClients = 6;
  port.droppedSlowTimeout = 7;
  port.droppedSlowBacklog = 8;
  port.droppedDisconnected = 9;
  port.framesSent = 10;
  port.bytesSent = 11;
  s.broadcasts.push_back({":9001", port});
  s.control = {true, 12, 13, 14, 15};
  s.dump = {16, 17, 18, 19, 20};
  s.queues = {{"radar", 3, 50}, {"broadcast :9001", 0, 50}};
  s.process = ProcessStats{1.5, 4096, 7, 1024, 1699999000.25};
  s.nowSeconds = 1700000002.75;
  return s;
}

TEST(Metrics, SmallRelayMatchesTheFixture) {
  const std::string fixture =
      test::readFile(std::string(ORLIM_SOURCE_DIR) + "/tests/status/fixtures/metrics_small.txt");
  ASSERT_FALSE(fixture.empty());
  EXPECT_EQ(formatMetrics(fullSnapshot()), fixture);
}

// Before the first frame, the families that would be empty, or that have no
// value yet, are left out; the rest are there with zeros.
TEST(Metrics, QuietRelayLeavesOutWhatHasNoValue) {
  MetricsSnapshot s;
  const std::string text = formatMetrics(s);
  for (const char* absent :
       {"orlim_radar_frames_total", "orlim_radar_bytes_total", "orlim_radar_last_frame",
        "orlim_radar_last_connection_error_info", "orlim_broadcast_", "orlim_queue_", "process_"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  for (const char* present : {"orlim_radar_up 0\n", "orlim_radar_link_attempts_total 0\n",
                              "orlim_control_connected 0\n", "orlim_dump_file_size_bytes 0\n"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present;
  }
}

TEST(ProcessStats, ParsesTheStatLine) {
  // A command name with a space and parentheses of its own.
  const std::string line =
      "4242 (orlim (x) y) S 1 4242 4242 0 -1 4194560 1234 0 0 0 150 25 0 0 20 0 9 0 "
      "987654 123456789 321 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  const std::optional<ProcStat> stat = parseProcStat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->utime, 150u);
  EXPECT_EQ(stat->stime, 25u);
  EXPECT_EQ(stat->starttime, 987654u);
  EXPECT_EQ(stat->rssPages, 321u);
  EXPECT_FALSE(parseProcStat("4242 (cut) S 1 2 3"));
  EXPECT_FALSE(parseProcStat("no parenthesis at all"));
}

TEST(ProcessStats, ReadsThisProcess) {
  const std::optional<ProcessStats> stats = readProcessStats();
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->residentBytes, 0u);
  EXPECT_GE(stats->openFds, 3u);  // at least the standard streams
  EXPECT_GE(stats->maxFds, stats->openFds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started in the past, and not before the machine's boot a year ago.
  EXPECT_LE(stats->startTimeSeconds, now + 1);
  EXPECT_GT(stats->startTimeSeconds, now - 365 * 24 * 3600.0);
  EXPECT_GE(stats->cpuSeconds, 0.0);
}

// The real promtool finds no fault in a text with every metric, nor in what a
// scrape renders from real components that have not run.
TEST(Metrics, PromtoolFindsNoProblem) {
  MessageChannel queue(kQueueCapacity);
  MetricsSources sources;
  sources.queues.emplace_back("dump", &queue);
  for (const std::string& text : {formatMetrics(fullSnapshot()), renderMetrics(sources)}) {
    const auto [status, output] = test::promtoolCheck(text);
    EXPECT_EQ(status, 0) << output << "\n--- text:\n" << text;
    EXPECT_EQ(output, "") << text;
  }
  // The check itself catches a fault: a counter without its suffix.
  const auto [status, output] =
      test::promtoolCheck("# HELP orlim_x Help.\n# TYPE orlim_x counter\norlim_x 1\n");
  EXPECT_NE(status, 0) << output;
}

}  // namespace
}  // namespace orlim
