/*
 * Checks the logger from its formatting functions up to whole entries on standard error. The first
 * tests call functions such as quote, plainLine, terminalLine and join directly and compare
 * complete strings, with ZoneGuard fixing the time zone where local time is printed. The LogWrite
 * tests then send entries through infof and its siblings and look at both the captured standard
 * error and what a forwarder received. Threshold and forwarder are shared by the whole process, so
 * that fixture resets both after each test. The panic test needs a child process, since the call
 * ends the program.
 */
#include "log/log.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stderr_capture.h"

namespace orlim::log {
namespace {

using namespace std::chrono_literals;
using test::StderrCapture;

// Runs the test with the process's time zone set to a fixed POSIX zone.
class ZoneGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. tzset
  // makes the C library take up the new zone at once.
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // A TZ that was not set is removed again rather than left behind as an empty string, which is
  // why old_ is optional.
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Takes the fields as UTC: timegm ignores TZ, where mktime would read them in whatever zone a
// ZoneGuard has set. Years count from 1900 and months from 0 in std::tm, so March 2021 is stored
// as 121 and 2.
std::chrono::system_clock::time_point utc(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(Log, QuotedForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"Grüße, Ελλάδα, 日本, 🚀", "\"Grüße, Ελλάδα, 日本, 🚀\""},
      // Bytes that are not valid UTF-8: a lone continuation byte, a cut sequence,
      // an overlong form, an encoded surrogate, a lead byte past U+10FFFF.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      // Characters that are not printable: C1 controls, spaces other than the
      // ASCII blank, format characters, separators, private use, unassigned.
      {"\u0085\u00a0\u00ad\u2028\u200b\u202e\ufeff",
       R"("\u0085\u00a0\u00ad\u2028\u200b\u202e\ufeff")"},
      {"\u0378\ufdd0\uffff\ue000", R"("\u0378\ufdd0\uffff\ue000")"},
      {"\U000e0001\U000f0000\U0010fffd\U0001fffe", R"("\U000e0001\U000f0000\U0010fffd\U0001fffe")"},
      // Printable beyond ASCII: marks, symbols, the replacement character itself.
      {"e\u0301 \u00a9 \u20ac \ufffd \U0001d11e", "\"e\u0301 \u00a9 \u20ac \ufffd \U0001d11e\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.out;
}

TEST(Log, Rfc3339InTheLocalZone) {
  const auto t = utc(2021, 3, 4, 7, 20, 30);
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(rfc3339Local(t), "2021-03-04T07:20:30Z");
  }
  {
    // POSIX zones count hours west of UTC, so -3 lies three hours east: 07:20:30 becomes 10:20:30,
    // and the printed offset has the opposite sign.
    ZoneGuard zone("<+03>-3");
    EXPECT_EQ(rfc3339Local(t), "2021-03-04T10:20:30+03:00");
  }
  {
    // West of UTC this time: 07:20:30 less 3:30 is 03:50:30.
    ZoneGuard zone("<-0330>3:30");
    EXPECT_EQ(rfc3339Local(t), "2021-03-04T03:50:30-03:30");
  }
  {
    // Adding 5:45 to the last second of 2020 carries through day, month and year.
    ZoneGuard zone("<+0545>-5:45");
    EXPECT_EQ(rfc3339Local(utc(2020, 12, 31, 23, 59, 59)), "2021-01-01T05:44:59+05:45");
  }
}

TEST(Log, PlainForm) {
  ZoneGuard zone("<+03>-3");
  const auto t = utc(2021, 3, 4, 7, 20, 30);
  const std::string time = R"(time="2021-03-04T10:20:30+03:00")";
  // An empty message drops the msg field altogether. Letters, digits and the marks in
  // "a-b.c_d/e@f^g+h" stay bare, while a blank, "=", a quote, a bracket, a line feed or "é" brings
  // quotes. A line feed in the message is escaped, apart from the one that ends the line.
  struct Case {
    Level level;
    std::string message;
    std::string rest;
  } cases[] = {
      {Level::Info, "Shutting down the app", R"( level=info msg="Shutting down the app")"},
      {Level::Warning, "", " level=warning"},
      {Level::Debug, "word42", " level=debug msg=word42"},
      {Level::Trace, "a-b.c_d/e@f^g+h", " level=trace msg=a-b.c_d/e@f^g+h"},
      {Level::Error, "ends\n", R"( level=error msg="ends\n")"},
      {Level::Panic, "say \"no\"", R"( level=panic msg="say \"no\"")"},
      {Level::Fatal, "a=b", R"( level=fatal msg="a=b")"},
      {Level::Info, "café", R"( level=info msg="café")"},
      {Level::Info, "[2 0 14 0 1 2 3 4 5 6]", R"( level=info msg="[2 0 14 0 1 2 3 4 5 6]")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainLine(t, c.level, c.message), time + c.rest + "\n") << c.message;
  }
}

TEST(Log, TerminalForm) {
  // Messages are filled up to 44 characters, then a blank and the line feed follow. "日本語" is nine
  // bytes but three characters, so 41 blanks; "a\x80" counts the invalid byte as one character, so
  // 42. A message of 44 gets no filling and one of 50 is not cut. Seconds have at least four
  // digits, and 10800 keeps its five.
  const std::string pad44(44, ' ');
  struct Case {
    std::int64_t seconds;
    Level level;
    std::string message;
    std::string expected;
  } cases[] = {
      {0, Level::Info, "Starting", "\x1b[36mINFO\x1b[0m[0000] Starting" + pad44.substr(8) + " \n"},
      {7, Level::Panic, "x", "\x1b[31mPANI\x1b[0m[0007] x" + pad44.substr(1) + " \n"},
      {12, Level::Fatal, "", "\x1b[31mFATA\x1b[0m[0012] " + pad44 + " \n"},
      {123, Level::Error, "e", "\x1b[31mERRO\x1b[0m[0123] e" + pad44.substr(1) + " \n"},
      {4567, Level::Warning, "w", "\x1b[33mWARN\x1b[0m[4567] w" + pad44.substr(1) + " \n"},
      {10800, Level::Debug, "d", "\x1b[37mDEBU\x1b[0m[10800] d" + pad44.substr(1) + " \n"},
      {1, Level::Trace, "t\n", "\x1b[37mTRAC\x1b[0m[0001] t" + pad44.substr(1) + " \n"},
      // Only one line feed goes; padding counts characters, not bytes.
      {1, Level::Info, "t\n\n", "\x1b[36mINFO\x1b[0m[0001] t\n" + pad44.substr(2) + " \n"},
      {1, Level::Info, "日本語", "\x1b[36mINFO\x1b[0m[0001] 日本語" + pad44.substr(3) + " \n"},
      {1, Level::Info, "a\x80", "\x1b[36mINFO\x1b[0m[0001] a\x80" + pad44.substr(2) + " \n"},
      {1, Level::Info, std::string(44, 'x'),
       "\x1b[36mINFO\x1b[0m[0001] " + std::string(44, 'x') + " \n"},
      {1, Level::Info, std::string(50, 'y'),
       "\x1b[36mINFO\x1b[0m[0001] " + std::string(50, 'y') + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalLine(c.seconds, c.level, c.message), c.expected) << c.message;
  }
}

TEST(Log, LevelNames) {
  struct Case {
    std::string text;
    Level level;
  } cases[] = {
      {"panic", Level::Panic},  {"FATAL", Level::Fatal},     {"Error", Level::Error},
      {"warn", Level::Warning}, {"WARNING", Level::Warning}, {"Warn", Level::Warning},
      {"info", Level::Info},    {"dEbUg", Level::Debug},     {"trace", Level::Trace},
  };
  for (const auto& c : cases) {
    Level level = Level::Panic;
    std::string error;
    EXPECT_TRUE(parseLevel(c.text, level, error)) << c.text;
    EXPECT_EQ(level, c.level) << c.text;
  }
  // Blanks are not trimmed, longer words do not match by their beginning, and level numbers are
  // not taken.
  for (const std::string bad : {"", " info", "info ", "verbose", "warnings", "in\"fo", "4"}) {
    Level level = Level::Info;
    std::string error;
    EXPECT_FALSE(parseLevel(bad, level, error)) << bad;
    EXPECT_EQ(error, "not a valid logLevel: " + quote(bad));
  }
}

TEST(Log, JoinRule) {
  EXPECT_EQ(join(5, 7), "5 7");
  EXPECT_EQ(join("Trace type ", 136), "Trace type 136");
  EXPECT_EQ(join(136, " bytes"), "136 bytes");
  EXPECT_EQ(join(std::string("Error while writing to radar"), std::string("broken pipe")),
            "Error while writing to radarbroken pipe");
  // A blank goes between two neighbours when neither is a string: 1 and -2 are parted, "x" touches
  // both -2 and 3, and 3 and 4 are parted again.
  EXPECT_EQ(join(1, -2, "x", 3, 4), "1 -2x3 4");
  EXPECT_EQ(join(), "");
}

TEST(Log, ByteList) {
  const std::uint8_t bytes[] = {2, 0, 136, 255};
  EXPECT_EQ(byteList(bytes), "[2 0 136 255]");
  EXPECT_EQ(byteList({}), "[]");
}

// Records the line before it reports success or failure, so a failing hook's entry is in the list
// too. The list belongs to the test, which can read it after the logger has taken over the
// forwarder; it must outlive the last entry logged through it.
class RecordingForwarder : public Forwarder {
 public:
  RecordingForwarder(std::vector<std::string>& lines, bool fail) : lines_(lines), fail_(fail) {}
  bool forward(Level level, std::string_view line, std::string& error) override {
    lines_.push_back(std::string(levelName(level)) + "|" + std::string(line));
    if (fail_) error = "syslog daemon gone";
    return !fail_;
  }

 private:
  std::vector<std::string>& lines_;
  bool fail_;
};

// An argument that counts how often it is formatted. It holds a pointer so that copies share the
// test's counter.
struct Counted {
  int* calls;
};

}  // namespace
}  // namespace orlim::log

// A specialization of fmt's template cannot be declared inside orlim::log, so that namespace is
// closed here and reopened below. It prints the count after raising it, so the first formatting
// gives 1.
template <>
struct fmt::formatter<orlim::log::Counted> : fmt::formatter<int> {
  auto format(const orlim::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<int>::format(*c.calls, ctx);
  }
};

namespace orlim::log {
namespace {

class LogWrite : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early. Otherwise a later test could log into a list
  // that no longer exists, or inherit a threshold.
  void TearDown() override {
    setForwarder(nullptr);
    setThreshold(Level::Info);
  }
};

TEST_F(LogWrite, ForwardsTheLineAsWrittenAndReportsAFailedHook) {
  std::vector<std::string> forwarded;
  setThreshold(Level::Debug);
  StderrCapture capture;
  setForwarder(std::make_unique<RecordingForwarder>(forwarded, false));
  infof("first {}", 1);
  // Replaces the first forwarder but adds to the same list, so the two entries lie side by side.
  setForwarder(std::make_unique<RecordingForwarder>(forwarded, true));
  debugf("second");
  tracef("not written: {}", "above the threshold");
  const std::string out = capture.text();

  ASSERT_EQ(forwarded.size(), 2u);
  // Cuts off the level and "|" that the forwarder put in front, leaving the line as it was handed
  // over.
  const std::string first = forwarded[0].substr(forwarded[0].find('|') + 1);
  EXPECT_THAT(forwarded[0], ::testing::StartsWith("info|time=\""));
  EXPECT_THAT(first, ::testing::EndsWith(" level=info msg=\"first 1\"\n"));
  EXPECT_THAT(forwarded[1], ::testing::EndsWith(" level=debug msg=second\n"));
  // The failed hook is reported, and the entry still reaches standard error after it.
  const std::string second = forwarded[1].substr(forwarded[1].find('|') + 1);
  // Comparing the whole output also shows that the trace entry left nothing behind.
  EXPECT_EQ(out, first + "Failed to fire hook: syslog daemon gone\n" + second);
}

TEST_F(LogWrite, EntriesAboveTheThresholdAreNotEvenComposed) {
  int calls = 0;
  setThreshold(Level::Warning);
  StderrCapture capture;
  infof("{}", Counted{&calls});
  debugf("{}", Counted{&calls});
  warnf("{}", Counted{&calls});
  const std::string out = capture.text();
  // Only the warning formatted its argument; had infof or debugf done so first, its message would
  // not read 1.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(out, ::testing::EndsWith(" level=warning msg=1\n"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(LogDeath, PanicEndsWithStatusTwoAfterItsLine) {
  // The pattern is matched against the child's standard error, and the closing "$" demands that
  // nothing follows the line.
  EXPECT_EXIT(panic("config broken"), ::testing::ExitedWithCode(2),
              "level=panic msg=\"config broken\"\n$");
  EXPECT_EXIT(panicf("{} {}", "no", "way"), ::testing::ExitedWithCode(2), "level=panic");
}

}  // namespace
}  // namespace orlim::log
