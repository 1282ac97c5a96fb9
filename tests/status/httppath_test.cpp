// How the status service's router reads request targets.

#include "status/httppath.h"

#include <string>

#include <gtest/gtest.h>

namespace orlim {
namespace {

TEST(SplitTarget, DecodesThePathAndKeepsTheQueryRaw) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    // Keeps its leading '?', so "/?" gives "?" while "/" would give nothing.
    const char* query;
  };
  const Case cases[] = {
      {"/info", true, "/info", ""},
      {"/info?x=1&y", true, "/info", "?x=1&y"},
      {"/inf%6F", true, "/info", ""},
      {"/%2E%2E/info", true, "/../info", ""},
      {"/a%2Fb?c%20d", true, "/a/b", "?c%20d"},
      {"/?", true, "/", "?"},
      {"http://localhost:8080/info?q", true, "/info", "?q"},
      {"HTTP://h", true, "", ""},
      {"/bad%zz", false, "", ""},
      {"/cut%4", false, "", ""},
      {"/cut%", false, "", ""},
      {"info", false, "", ""},
      {"*", false, "", ""},
      {"://h/info", false, "", ""},
      {"a b://h/info", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path;
    std::string query;
    ASSERT_EQ(splitTarget(c.target, path, query), c.ok) << c.target;
    // A refused target promises nothing about path and query, so the empty strings in those rows
    // are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

// A trailing slash survives, but a final "." goes together with the slash before it. ".." at the
// root has nothing to remove and is dropped.
TEST(CleanPath, RemovesEmptyDotAndDotDotSegments) {
  struct Case {
    const char* path;
    const char* clean;
  };
  const Case cases[] = {
      {"/info", "/info"},
      {"/info/", "/info/"},
      {"//info", "/info"},
      {"/./info", "/info"},
      {"/a/../info", "/info"},
      {"/info/.", "/info"},
      {"/info/..", "/"},
      {"/../../info", "/info"},
      {"/a//b/", "/a/b/"},
      {"/a/./b/../c/", "/a/c/"},
      {"", "/"},
      {"info", "/info"},
      {"/", "/"},
      {"//", "/"},
      {"/...", "/..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.clean) << c.path;
}

TEST(EscapePath, EscapesWhatALocationHeaderCannotHold) {
  EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // Escaping works byte by byte: the two bytes c3 a9 become "%C3%A9". A raw CR LF would end the
  // header line early.
  EXPECT_EQ(escapePath("/a b\r\n\"<>%?#\x7f\xc3\xa9"), "/a%20b%0D%0A%22%3C%3E%25%3F%23%7F%C3%A9");
  EXPECT_EQ(htmlEscape("/a?b=<c>&d='e\""), "/a?b=&lt;c&gt;&amp;d=&#39;e&#34;");
}

}  // namespace
}  // namespace orlim
