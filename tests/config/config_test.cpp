/*
 * Decodes YAML texts into the configuration record and checks either the resulting fields or the
 * error text. Two helpers carry nearly all the cases: one expects success and returns the record,
 * the other expects failure and returns the message, and both start from a fresh record. The tests
 * go from plain keys through duplicates, aliases and merge keys to the forms of booleans, integers
 * and durations, and then to errors. Values of the wrong kind are gathered into one message with a
 * line for each, while a syntax error names its line at the start.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/yamlvalue.h"

namespace orlim {
namespace {

// Uses EXPECT because the ASSERT macros of gtest return without a value and so cannot stand in a
// function that has a result. After a failure the caller goes on with whatever the record holds.
Configuration decodeOk(const std::string& yaml) {
  Configuration c;
  std::string error;
  EXPECT_TRUE(decodeConfiguration(yaml, c, error)) << yaml << "\n" << error;
  return c;
}

// The record is dropped here, so tests of errors judge the message alone.
std::string decodeError(const std::string& yaml) {
  Configuration c;
  std::string error;
  EXPECT_FALSE(decodeConfiguration(yaml, c, error)) << yaml;
  return error;
}

// The values differ from the empty, zero and false that an absent key leaves, so a key that was
// not read would show.
TEST(Configuration, DecodesEveryKey) {
  const Configuration c = decodeOk(R"(
connection:
  host: 10.0.0.5:5000
  connectTimeout: 1500
  control: :5002
broadcasts:
  - host: :5001
    filter: ["*"]
  - host: 127.0.0.1:5003
    filter:
      - 136
      - '1?8'
dump:
  folder: /var/lib/orlim
  rotateTimeout: 3600000
http: 127.0.0.1:8080
logLevel: Warn
syslog:
  enabled: yes
  level: 134
  network: udp
  host: 127.0.0.1:514
  tag: radar
)");
  // Some fields are named differently from their keys: host fills radarHost, control fills
  // controlServer and http fills httpHost.
  EXPECT_EQ(c.connection.radarHost, "10.0.0.5:5000");
  EXPECT_EQ(c.connection.connectTimeout, 1500);
  EXPECT_EQ(c.connection.controlServer, ":5002");
  ASSERT_EQ(c.bcast.size(), 2u);
  EXPECT_EQ(c.bcast[0].host, ":5001");
  EXPECT_EQ(c.bcast[0].filter, std::vector<std::string>{"*"});
  EXPECT_EQ(c.bcast[1].host, "127.0.0.1:5003");
  // The unquoted 136 is an integer to YAML, but a filter keeps it as text beside the quoted
  // pattern.
  EXPECT_EQ(c.bcast[1].filter, (std::vector<std::string>{"136", "1?8"}));
  EXPECT_EQ(c.dump.folder, "/var/lib/orlim");
  EXPECT_EQ(c.dump.rotateTimeout, 3600000);
  EXPECT_EQ(c.httpHost, "127.0.0.1:8080");
  EXPECT_EQ(c.logLevel, "Warn");
  EXPECT_TRUE(c.syslog.enabled);
  EXPECT_EQ(c.syslog.level, 134);
  EXPECT_EQ(c.syslog.network, "udp");
  EXPECT_EQ(c.syslog.host, "127.0.0.1:514");
  EXPECT_EQ(c.syslog.tag, "radar");
}

// Each text holds either no document or a single null, and both count as a configuration with
// nothing set, not as an error.
TEST(Configuration, EmptyDocumentsLeaveEveryKeyAbsent) {
  for (const char* yaml : {"", "# only a comment\n", "---\n", "~\n", "null", "\n\n"}) {
    const Configuration c = decodeOk(yaml);
    EXPECT_TRUE(c.logLevel.empty()) << yaml;
    EXPECT_TRUE(c.bcast.empty()) << yaml;
    EXPECT_EQ(c.connection.connectTimeout, 0) << yaml;
    EXPECT_FALSE(c.syslog.enabled) << yaml;
  }
}

// A default string_view has a null data pointer besides its zero length, unlike the empty string
// in the test above, and must be accepted too.
TEST(Configuration, NoTextAtAll) {
  Configuration c;
  std::string error;
  EXPECT_TRUE(decodeConfiguration(std::string_view(), c, error)) << error;
}

// Ignored keys are not checked for their kind either: the list under connectTimeOut would be an
// error under connectTimeout. The known keys beside them still take effect.
TEST(Configuration, KeysMatchExactlyAndUnknownOnesAreIgnoredAtEveryLevel) {
  const Configuration c = decodeOk(R"(
loglevel: info
LogLevel: debug
extra: {deep: [1, 2, {x: y}]}
connection: {host: a:1, Host: b:2, timeout: nonsense, connectTimeOut: [1]}
broadcasts:
  - host: :1
    Filter: [1]
    comment: anything at all
syslog: {enabled: true, facility: [x]}
)");
  EXPECT_EQ(c.logLevel, "");
  EXPECT_EQ(c.connection.radarHost, "a:1");
  EXPECT_EQ(c.connection.connectTimeout, 0);
  ASSERT_EQ(c.bcast.size(), 1u);
  EXPECT_TRUE(c.bcast[0].filter.empty());
  EXPECT_TRUE(c.syslog.enabled);
}

// A null that comes last clears the earlier value instead of leaving it in place, for single
// texts, groups and lists alike.
TEST(Configuration, LaterDuplicateWinsAndNullEmpties) {
  const Configuration c = decodeOk(R"(
logLevel: info
logLevel: debug
http: 127.0.0.1:80
http: ~
connection: {host: a:1, control: ":2"}
connection: {host: b:2}
dump: {folder: x}
dump:
syslog: {enabled: on, tag: t}
syslog: {tag: null}
broadcasts: [{host: ":1"}]
broadcasts: Null
)");
  EXPECT_EQ(c.logLevel, "debug");
  EXPECT_EQ(c.httpHost, "");
  EXPECT_EQ(c.connection.radarHost, "b:2");
  EXPECT_EQ(c.connection.controlServer, "");  // the later group replaces the whole group
  EXPECT_EQ(c.dump.folder, "");
  // The first syslog group said on, but the second has no enabled key, so the field is back at
  // false.
  EXPECT_FALSE(c.syslog.enabled);
  EXPECT_EQ(c.syslog.tag, "");
  EXPECT_TRUE(c.bcast.empty());
}

// Text fields take the characters of a plain value before any reading as a number or boolean: 0x10
// does not become 16, and 1.50 keeps its last zero. Quoting is resolved first, so the doubled
// quote in the folder gives a single one.
TEST(Configuration, TextFieldsHoldValuesAsWritten) {
  const Configuration c = decodeOk(R"(
http: 8080
logLevel: yes
connection: {host: 0x10, control: "quoted: text"}
dump: {folder: 'it''s'}
syslog: {tag: 1.50}
broadcasts: [{host: 5001, filter: [136, "13?", on, 1_000, ~]}]
)");
  EXPECT_EQ(c.httpHost, "8080");
  EXPECT_EQ(c.logLevel, "yes");
  EXPECT_EQ(c.connection.radarHost, "0x10");
  EXPECT_EQ(c.connection.controlServer, "quoted: text");
  EXPECT_EQ(c.dump.folder, "it's");
  EXPECT_EQ(c.syslog.tag, "1.50");
  EXPECT_EQ(c.bcast[0].host, "5001");
  // The null becomes an empty text and keeps its place, so the list still has five items.
  EXPECT_EQ(c.bcast[0].filter, (std::vector<std::string>{"136", "13?", "on", "1_000", ""}));
}

// Aliases are followed at two depths: the second entry repeats the first whole, and the filter of
// that entry is itself an alias to the list anchored under filters.
TEST(Configuration, AnchorsAndAliasesAreFollowed) {
  const Configuration c = decodeOk(R"(
filters: &all ["*"]
broadcasts:
  - &first {host: ":1", filter: *all}
  - *first
)");
  ASSERT_EQ(c.bcast.size(), 2u);
  EXPECT_EQ(c.bcast[1].host, ":1");
  EXPECT_EQ(c.bcast[1].filter, std::vector<std::string>{"*"});
}

// Follows the order of precedence through one document. In the second entry the host comes from
// the merge while the filter stays 13?. In the fourth, :5004 comes from the first mapping of the
// list, which has no filter, so 136 is taken from local ahead of the wildcard in common.
TEST(Configuration, MergeKeysLendTheirKeys) {
  const Configuration c = decodeOk(R"(
x-common: &common {filter: ["*"]}
x-local: &local {host: "127.0.0.1:5003", filter: ["136"]}
x-syslog: &syslog {enabled: yes, tag: common}
broadcasts:
  - {<<: *common, host: ":5001"}
  - {filter: ["13?"], <<: *local}
  - <<: [*local, *common]
  - <<: [{host: ":5004"}, *local, *common]
  - {<<: *local, "<<": ignored, host: ~}
  - <<: {<<: *local, filter: ["200"]}
syslog: {<<: *syslog, tag: own}
dump:
  <<: {folder: first}
  <<: {folder: second, rotateTimeout: 2s}
<<: {logLevel: debug, http: ":8080"}
http: ":8081"
)");
  EXPECT_EQ(c.logLevel, "debug");  // at the top level too
  EXPECT_EQ(c.httpHost, ":8081");  // the key written wins over the merged one
  ASSERT_EQ(c.bcast.size(), 6u);
  // Rows follow the entries in document order. The size assertion above keeps the shared index of
  // the loop in range for both lists.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {":5001", {"*"}},             // the merged filter
      {"127.0.0.1:5003", {"13?"}},  // written before the merge key, and still winning
      {"127.0.0.1:5003", {"136"}},  // the earlier mapping of the list wins
      {":5004", {"136"}},
      {"", {"136"}},                // a null written wins; a quoted "<<" is a plain key
      {"127.0.0.1:5003", {"200"}},  // a merged mapping's own merge is applied
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.bcast[i].host, expected[i].first);
    EXPECT_EQ(c.bcast[i].filter, expected[i].second);
  }
  // Comes only from the merged mapping, since the group itself writes nothing but a tag.
  EXPECT_TRUE(c.syslog.enabled);
  EXPECT_EQ(c.syslog.tag, "own");
  EXPECT_EQ(c.dump.folder, "second");  // a later merge key replaces the earlier one
  EXPECT_EQ(c.dump.rotateTimeout, 2000);
}

TEST(Configuration, MergeKeysAreShallow) {
  // A group merged in is replaced whole by the same group written out.
  const Configuration c = decodeOk(R"(
base: &base
  connection: {host: a:1, control: ":2"}
  logLevel: info
<<: *base
connection: {host: b:2}
)");
  EXPECT_EQ(c.logLevel, "info");
  EXPECT_EQ(c.connection.radarHost, "b:2");
  // The control of the base, :2, is gone: the merge lends whole top-level keys, and connection was
  // written again without it.
  EXPECT_EQ(c.connection.controlServer, "");
}

TEST(Configuration, MergeKeyErrorsNameTheLineAndThePath) {
  EXPECT_EQ(decodeError(R"(x: &bad {filter: 134, host: [a]}
broadcasts:
  - {<<: *bad}
  - <<: 5
  - <<: [{host: a}, text]
connection: &self {host: a, <<: *self}
)"),
            "yaml: decoding errors:\n"
            "  line 1: cannot decode !!int \"134\" as a list of texts (broadcasts[].filter)\n"
            "  line 1: cannot decode !!seq as a text (broadcasts[].host)\n"
            "  line 4: cannot decode !!int \"5\" as a mapping or a list of mappings to merge "
            "(merge key of broadcasts[])\n"
            "  line 5: cannot decode !!str \"text\" as a mapping to merge (merge key of "
            "broadcasts[])\n"
            "  line 6: a mapping merged into itself (connection)");
  // A chain of merges as deep as nesting may be passes; deeper is refused.
  const auto chain = [](int length) {
    // For a length of 3 this gives m0 with the logLevel, m1 merging m0, m2 merging m1 and a top
    // level merging m2, so info passes through three merges.
    std::string yaml = "m0: &m0 {logLevel: info}\n";
    for (int i = 1; i < length; ++i) {
      yaml += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
              std::to_string(i - 1) + "}\n";
    }
    return yaml + "<<: *m" + std::to_string(length - 1) + "\n";
  };
  // The brackets in these texts are never deep, so the second one is refused for its chain of
  // merges and not for the nesting of the text.
  EXPECT_EQ(decodeOk(chain(99)).logLevel, "info");
  EXPECT_NE(decodeError(chain(150)).find("merges nested deeper than 100 levels (top level)"),
            std::string::npos);
}

// In the second text the bracket is never closed, which would be a syntax error if anything after
// the first document were parsed.
TEST(Configuration, OnlyTheFirstDocumentIsRead) {
  EXPECT_EQ(decodeOk("logLevel: info\n---\nlogLevel: debug\n").logLevel, "info");
  EXPECT_EQ(decodeOk("logLevel: info\n---\n[not: even, valid\n").logLevel, "info");
}

TEST(Configuration, DeepAndWideDocumentsAreHarmless) {
  // Nesting that a configuration could hold passes, even under an unknown key;
  // absurd nesting is refused at once (libyaml would take minutes over it).
  const auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The top-level mapping counts as one level, so 99 lists inside it reach exactly the 100
  // allowed.
  EXPECT_EQ(decodeOk("extra: " + nest(99) + "\nlogLevel: info\n").logLevel, "info");
  // Under a known key the same depth passes the nesting check and fails only for its kind.
  EXPECT_NE(decodeError("logLevel: " + nest(99) + "\n").find("!!seq as a text"), std::string::npos);
  EXPECT_EQ(decodeError("a: 1\nextra: " + nest(1'000'000)),
            "yaml: line 2: nested deeper than 100 levels");
  std::string blocks;
  for (int i = 0; i < 150; ++i) blocks += std::string(i, ' ') + "k:\n";
  EXPECT_EQ(decodeError(blocks), "yaml: line 101: nested deeper than 100 levels");
  // Aliases share their node: many entries naming one long list cost no copies
  // while parsing, only the record's own.
  std::string wide = "f: &f [";
  // With the final b the list has 301 items, and the broadcasts are also 301. The record thus ends
  // with 301 x 301 = 90601 filter texts from a document of about 1.5 kB.
  for (int i = 0; i < 300; ++i) wide += "a,";
  wide += "b]\ne: &e {host: x, filter: *f}\nbroadcasts: [";
  for (int i = 0; i < 300; ++i) wide += "*e,";
  wide += "*e]\n";
  const Configuration c = decodeOk(wide);
  ASSERT_EQ(c.bcast.size(), 301u);
  EXPECT_EQ(c.bcast[300].filter.size(), 301u);
}

// One spelling of a value and the number it must give; durations are expected in milliseconds.
struct ValueCase {
  std::string value;
  std::int64_t expected;
};

// The YAML 1.1 boolean words are accepted unquoted, and a null counts as false.
TEST(Configuration, Enabled) {
  for (const char* word :
       {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    EXPECT_TRUE(decodeOk(std::string("syslog: {enabled: ") + word + "}").syslog.enabled) << word;
  }
  for (const char* word : {"false", "False", "no", "NO", "off", "Off", "n", "N", "~"}) {
    EXPECT_FALSE(decodeOk(std::string("syslog: {enabled: ") + word + "}").syslog.enabled) << word;
  }
  // Quotes turn a word into a text, which is no boolean here, and 1 and 0 remain integers. Mixed
  // case such as tRUE is not among the accepted spellings.
  for (const char* bad : {"1", "0", "tRUE", "'yes'", "\"true\"", "enable", "[true]"}) {
    EXPECT_NE(decodeError(std::string("syslog: {enabled: ") + bad + "}").find("boolean"),
              std::string::npos)
        << bad;
  }
}

// Both octal forms are read, so 010 and 0o10 give 8, while 08 has a digit that octal lacks and
// still gives 8. Fractions are cut toward zero: 134.9 becomes 134 and -1.9 becomes -1.
TEST(Configuration, SyslogLevelIsAYamlInteger) {
  const ValueCase cases[] = {
      {"134", 134},
      {"010", 8},
      {"0o10", 8},
      {"0x86", 134},
      {"0X86", 134},
      {"0b1000", 8},
      {"-0b11", -3},
      {"+12", 12},
      {"-7", -7},
      {"1_3_4", 134},
      {"0", 0},
      {"08", 8},
      {"134.9", 134},
      {"-1.9", -1},
      {"1.34e2", 134},
      {"~", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeOk("syslog:\n  level: " + c.value + "\n").syslog.level, c.expected) << c.value;
  }
  // One past the largest 64-bit value is refused here, whereas durations are clamped. Quoted
  // digits are a text, and 0x has no digits at all.
  for (const char* bad : {"'134'", "\"8\"", "local0", "true", "9223372036854775808", ".inf", ".nan",
                          "1e30", "{}", "0x"}) {
    EXPECT_NE(decodeError(std::string("syslog:\n  level: ") + bad + "\n").find("integer"),
              std::string::npos)
        << bad;
  }
}

// Numbers are milliseconds; a text with a unit is that length in milliseconds.
TEST(Configuration, Durations) {
  // The largest count of nanoseconds in 64 bits, in whole milliseconds: 9223372036854775807 /
  // 1000000. So 2562048h, which would be 9223372800000 ms, is clamped to it, while 2562047h is
  // 9223369200000 ms and still fits.
  constexpr std::int64_t kMax = 9'223'372'036'854;
  // Parts of a millisecond are cut toward zero: 1500us gives 1 and 999999ns gives 0. A quoted
  // number needs a unit unless it is 0. The two rows with a non-ASCII unit differ in their first
  // letter, the micro sign in one and the Greek mu in the other.
  const ValueCase cases[] = {
      {"1500", 1500},
      {"1.9", 1},
      {"-1.9", -1},
      {"0x10", 16},
      {"1_000", 1000},
      {"2e3", 2000},
      {"0", 0},
      {"'0'", 0},
      {"~", 0},
      {"2s", 2000},
      {"1500ms", 1500},
      {"1m30s", 90000},
      {"1500us", 1},
      {"1500µs", 1},
      {"1500μs", 1},
      {"999999ns", 0},
      {"1h", 3'600'000},
      {"2.5s", 2500},
      {".5s", 500},
      {"1.s", 1000},
      {"-1.5h", -5'400'000},
      {"+3ms", 3},
      {"'2s'", 2000},
      {"\"1h30m\"", 5'400'000},
      {"-0", 0},
      {"1ms1ms1ms", 3},
      {"9223372036854", kMax},
      // Saturated where the nanosecond count would leave 64 bits.
      {"9223372036855", kMax},
      {"-9223372036855", -kMax},
      {"99999999999999999999999", kMax},
      {"1e300", kMax},
      {"-.inf", -kMax},
      {"2562048h", kMax},
      {"-99999999999999999999999999h", -kMax},
      {"2562047h", 2562047LL * 3'600'000},
  };
  for (const auto& c : cases) {
    // Both duration fields get the same value, one in a flow mapping and one in block style, so
    // each form must read alike in either place.
    const Configuration conf = decodeOk("connection: {connectTimeout: " + c.value +
                                        "}\ndump:\n  rotateTimeout: " + c.value + "\n");
    EXPECT_EQ(conf.connection.connectTimeout, c.expected) << c.value;
    EXPECT_EQ(conf.dump.rotateTimeout, c.expected) << c.value;
  }
  // A unit must match exactly and follow a number, so 2S, 1d and .s all fail. An infinity is
  // clamped to the limit on its side, but .nan has no side and is an error.
  for (const char* bad : {"'1500'", "\"5\"", "true", "2 s", "2S", "s", "1d", ".s", "1.5.5s", "--1s",
                          "''", ".nan", "[1s]", "{a: 1}"}) {
    const std::string error = decodeError(std::string("dump: {rotateTimeout: ") + bad + "}");
    EXPECT_NE(error.find("duration (dump.rotateTimeout)"), std::string::npos) << bad << error;
  }
}

// Eight bad values give eight lines in document order. The path shows broadcasts[] without an
// index, so the line number tells which entry is meant. Long values are cut to seven characters
// and three dots, while the eight characters of the dump value are shown whole.
TEST(Configuration, WrongKindsAreCollectedWithTheirLines) {
  const std::string error = decodeError(R"(logLevel: [info]
connection:
  connectTimeout: '5000'
  host: {a: b}
broadcasts:
  - host: :1
    filter: 134
  - plain text entry
dump: a folder
syslog:
  enabled: 1
  level: a very long value indeed
)");
  EXPECT_EQ(error,
            "yaml: decoding errors:\n"
            "  line 1: cannot decode !!seq as a text (logLevel)\n"
            "  line 3: cannot decode !!str \"5000\" as a duration (connection.connectTimeout)\n"
            "  line 4: cannot decode !!map as a text (connection.host)\n"
            "  line 7: cannot decode !!int \"134\" as a list of texts (broadcasts[].filter)\n"
            "  line 8: cannot decode !!str \"plain t...\" as a mapping (broadcasts[])\n"
            "  line 9: cannot decode !!str \"a folder\" as a mapping (dump)\n"
            "  line 11: cannot decode !!int \"1\" as a boolean (syslog.enabled)\n"
            "  line 12: cannot decode !!str \"a very ...\" as an integer (syslog.level)");
}

// A wrong kind at the top has no key to name, so the path reads "top level" instead.
TEST(Configuration, WrongShapesAtTheTop) {
  EXPECT_EQ(decodeError("just a text\n"),
            "yaml: decoding errors:\n  line 1: cannot decode !!str \"just a ...\" as a mapping "
            "(top level)");
  EXPECT_NE(decodeError("- a\n- b\n").find("!!seq as a mapping (top level)"), std::string::npos);
  // A single mapping is not taken as a list of one entry.
  EXPECT_NE(
      decodeError("broadcasts: {host: \":1\"}\n").find("!!map as a list of broadcast entries"),
      std::string::npos);
  EXPECT_NE(decodeError("broadcasts: [{filter: [[1]]}]\n").find("!!seq as a text"),
            std::string::npos);
}

TEST(Configuration, ValuesInErrorLinesAreQuotedAndCutByCharacter) {
  const std::string error = decodeError("syslog: {level: \"ééééééééééé\\n\"}\n");
  // The cut counts characters, not bytes: each of these letters takes two bytes in UTF-8, and
  // stopping after seven bytes would split the fourth.
  EXPECT_NE(error.find("!!str \"ééééééé...\""), std::string::npos) << error;
  // The heading has its own line break at index 22, and searching from 25 skips it. Finding no
  // other shows that the one in the value was escaped.
  EXPECT_EQ(decodeError("syslog: {level: \"a\\nb\"}\n").find('\n', 25), std::string::npos);
}

TEST(Configuration, SyntaxErrorsNameTheirLine) {
  struct Case {
    std::string yaml;
    std::string expected;
  } cases[] = {
      {"logLevel: info\nconnection:\n  host: a\n   control: b\n", "yaml: line 4: "},
      {"logLevel: [info\n", "yaml: line 2: "},
      {"a: b\n- c\n", "yaml: line 2: "},
      {"logLevel: *missing\n", "yaml: line 1: found undefined alias"},
      {"logLevel: \"open\n\n", "yaml: line 3: "},
      {"a: 1\nb: 2\n\tc: 3\n", "yaml: line 3: "},
      {std::string("a: 1\nb: \xff\n"), "yaml: line 2: invalid"},
      {std::string("a: 1\nb: \x01\n"), "yaml: line 2: control characters are not allowed"},
  };
  for (const auto& c : cases) {
    const std::string error = decodeError(c.yaml);
    // Compares a prefix only, so a case that stops after the line number leaves the rest of the
    // wording open.
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.yaml << " gave " << error;
  }
}

// The metrics endpoint's address is a text like "http": absent, empty or null
// is no endpoint; a value of another kind is an error with its line.
TEST(Configuration, MetricsAddressIsATextAndAbsentMeansNone) {
  // Decoding does not judge the address: 9464 without a colon is kept as it stands. Duplicates,
  // nulls and merges follow the same rules as for the other keys.
  const struct {
    const char* yaml;
    const char* host;
  } cases[] = {
      {"http: :8080\n", ""},
      {"metrics: 127.0.0.1:9464\n", "127.0.0.1:9464"},
      {"metrics: \"[::1]:9464\"\n", "[::1]:9464"},
      {"metrics: :9464\n", ":9464"},
      {"metrics: 9464\n", "9464"},
      {"metrics: ''\n", ""},
      {"metrics: :1\nmetrics: ~\n", ""},
      {"metrics: :1\nmetrics: :2\n", ":2"},
      {"<<: {metrics: \":1\"}\n", ":1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Configuration config = decodeOk(c.yaml);
    EXPECT_EQ(config.metricsHost, c.host);
  }
  EXPECT_EQ(decodeOk("metrics: :9464\n").httpHost, "");  // the two keys stay apart
  EXPECT_EQ(decodeError("logLevel: info\nmetrics: [a]\n"),
            "yaml: decoding errors:\n  line 2: cannot decode !!seq as a text (metrics)");
}

}  // namespace
}  // namespace orlim
