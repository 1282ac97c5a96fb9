// The nats group: what each key decodes to, its default, and what is refused.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/natsurl.h"
#include "config/configuration.h"

namespace orlim {
namespace {

Configuration::NatsGroup decodeNats(const std::string& keys) {
  Configuration c;
  std::string error;
  const std::string yaml = "nats:\n" + keys;
  EXPECT_TRUE(decodeConfiguration(yaml, c, error)) << yaml << "\n" << error;
  return c.nats;
}

std::string decodeError(const std::string& keys) {
  Configuration c;
  std::string error;
  EXPECT_FALSE(decodeConfiguration("logLevel: info\nnats:\n" + keys, c, error)) << keys;
  return error;
}

TEST(NatsKeys, AbsentGroupPublishesNothing) {
  Configuration c;
  std::string error;
  ASSERT_TRUE(decodeConfiguration("logLevel: info\n", c, error)) << error;
  EXPECT_EQ(c.nats.url, "");
  EXPECT_EQ(c.nats.subject, "orlim");
  EXPECT_EQ(c.nats.stream, "");
  EXPECT_EQ(c.nats.maxAge, 0);
  EXPECT_EQ(c.nats.maxBytes, 0u);
  const Configuration::NatsGroup nulls =
      decodeNats("  url: ~\n  subject:\n  stream: null\n  maxAge:\n  maxBytes: ~\n");
  EXPECT_EQ(nulls.url, "");
  EXPECT_EQ(nulls.subject, "orlim");
  EXPECT_EQ(nulls.maxAge, 0);
  EXPECT_EQ(nulls.maxBytes, 0u);
}

TEST(NatsKeys, DecodesEveryKey) {
  const Configuration::NatsGroup nats = decodeNats(
      "  url: nats://10.0.0.1:4222, nats://10.0.0.2:4222\n"
      "  subject: site1.radar-a\n"
      "  stream: RADAR_A\n"
      "  maxAge: 720h\n"
      "  maxBytes: 500GiB\n"
      "  credentials: /etc/orlim/nats.creds\n"
      "  tls: /etc/orlim/ca.pem\n");
  EXPECT_EQ(nats.url, "nats://10.0.0.1:4222, nats://10.0.0.2:4222");
  EXPECT_EQ(nats.subject, "site1.radar-a");
  EXPECT_EQ(nats.stream, "RADAR_A");
  EXPECT_EQ(nats.maxAge, 2'592'000'000);
  EXPECT_EQ(nats.maxBytes, 500ull << 30);
  EXPECT_EQ(nats.credentials, "/etc/orlim/nats.creds");
  EXPECT_EQ(nats.tls, "/etc/orlim/ca.pem");
  EXPECT_EQ(decodeNats("  maxAge: 90000\n  maxBytes: 1\n").maxAge, 90'000);
  EXPECT_EQ(decodeNats("  subject: ''\n").subject, "orlim");  // empty: the default
}

TEST(NatsKeys, RefusesWhatCannotWork) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // the part of the error line after "cannot decode "
  };
  const Case cases[] = {
      {"url", "[a, b]", "!!seq as a text (nats.url)"},
      {"url", "{a: 1}", "!!map as a text (nats.url)"},
      {"url", "'bogus url'",
       "nats.url: \"bogus url\" is not a server URL [nats:// or "
       "tls://][user[:password]@]host[:port]"},
      {"url", "'nats://a:4222, http://b:4222'", "nats.url: \"http://b:4222\" is not a server URL"},
      {"url", "' , '", "nats.url: no server URL"},
      {"subject", "orlim.*",
       "!!str \"orlim.*\" as a subject without wildcards or spaces (nats.subject)"},
      {"subject", "'a b'", "!!str \"a b\" as a subject without wildcards or spaces (nats.subject)"},
      {"subject", "orlim.>",
       "!!str \"orlim.>\" as a subject without wildcards or spaces (nats.subject)"},
      {"subject", ".orlim",
       "!!str \".orlim\" as a subject without wildcards or spaces (nats.subject)"},
      {"subject", "a..b", "!!str \"a..b\" as a subject without wildcards or spaces (nats.subject)"},
      {"subject", "[a]", "!!seq as a text (nats.subject)"},
      {"stream", "a.b",
       "!!str \"a.b\" as a stream name without dots, wildcards or spaces (nats.stream)"},
      {"stream", "'A B'",
       "!!str \"A B\" as a stream name without dots, wildcards or spaces (nats.stream)"},
      {"stream", "A*",
       "!!str \"A*\" as a stream name without dots, wildcards or spaces (nats.stream)"},
      {"stream", "a/b",
       "!!str \"a/b\" as a stream name without dots, wildcards or spaces (nats.stream)"},
      {"maxAge", "0", "!!int \"0\" as a positive duration (nats.maxAge)"},
      {"maxAge", "-1h", "!!str \"-1h\" as a positive duration (nats.maxAge)"},
      {"maxAge", "30d", "!!str \"30d\" as a positive duration (nats.maxAge)"},
      {"maxBytes", "0", "!!int \"0\" as a size of at least 1 byte (nats.maxBytes)"},
      {"maxBytes", "1.5", "!!float \"1.5\" as a size of at least 1 byte (nats.maxBytes)"},
      {"maxBytes", "500G", "!!str \"500G\" as a size of at least 1 byte (nats.maxBytes)"},
      {"credentials", "[f]", "!!seq as a text (nats.credentials)"},
      {"tls", "{f: 1}", "!!map as a text (nats.tls)"},
  };
  for (const Case& c : cases) {
    const std::string error = decodeError(std::string("  ") + c.key + ": " + c.value + "\n");
    EXPECT_NE(error.find(std::string("line 3: cannot decode ") + c.error), std::string::npos)
        << c.key << ": " << c.value << "\n"
        << error;
  }
}

TEST(NatsKeys, EachErrorIsALineOfItsOwn) {
  const std::string error =
      decodeError("  subject: a.*\n  stream: a.b\n  maxAge: 0\n  maxBytes: 0\n");
  for (const char* key : {"(nats.subject)", "(nats.stream)", "(nats.maxAge)", "(nats.maxBytes)"}) {
    EXPECT_NE(error.find(key), std::string::npos) << key << "\n" << error;
  }
}

// What the client library is given: each server checked before it connects,
// since a mistyped one would only show as a link that never comes up.
TEST(NatsUrls, EachServerIsCheckedAndNoCredentialIsShown) {
  struct Case {
    const char* list;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", ""},
      {"tls://nats.example.org:4443", ""},
      {"localhost", ""},
      {"127.0.0.1:4222", ""},
      {"nats://[::1]:4222", ""},
      {"[::1]", ""},
      {"nats://user:secret@host:4222", ""},
      {" nats://a:1 ,nats://b:2, ", ""},
      {"nats://host:0", "\"nats://host:0\" is not a server URL"},
      {"nats://host:65536", "\"nats://host:65536\" is not a server URL"},
      {"nats://host:port", "\"nats://host:port\" is not a server URL"},
      {"nats://host:", "\"nats://host:\" is not a server URL"},
      {"nats://:4222", "\"nats://:4222\" is not a server URL"},
      {"nats://[::1", "\"nats://[::1\" is not a server URL"},
      {"ws://host:80", "\"ws://host:80\" is not a server URL"},
      {"nats://host/path", "\"nats://host/path\" is not a server URL"},
      {"nats://user:secret@host:x", "\"nats://***@host:x\" is not a server URL"},
      {",", "no server URL"},
  };
  for (const Case& c : cases) {
    const std::string error = natsUrlsError(c.list);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.list;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.list << ": " << error;
    }
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  EXPECT_EQ(splitNatsUrls(" nats://a:1 ,, nats://b:2 "),
            (std::vector<std::string>{"nats://a:1", "nats://b:2"}));
}

}  // namespace
}  // namespace orlim
