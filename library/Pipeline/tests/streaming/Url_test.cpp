/*
 * Checks the URL and fraction helpers against literal inputs and expected results: scheme and
 * kind, path and query, query parameters, splitting and number parsing. The helpers are free
 * functions called on plain text, so the tests share no state and need no order. Much of the
 * tables is odd input, such as a missing scheme, empty query pieces or numbers beyond 32 bits, and
 * so fixes what callers get back for it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "streaming/QorUrl.h"

using namespace korr::qor;

namespace {

TEST(UrlScheme, KindsAndSchemes) {
  struct Case {
    const char* url;
    const char* scheme;
    int32_t kind;
  };
  for (const Case& c : {Case{"file:///tmp/a.jpg", "file", 0},
                        Case{"HTTP://host/x", "http", 1},
                        Case{"https://host", "https", 1},
                        Case{"rtmp://host/live/s", "rtmp", 2},
                        Case{"rtmpe://host/live", "rtmpe", 2},
                        Case{"rtsp://host/x", "rtsp", 3},
                        Case{"rtspt://h", "rtspt", 3},
                        Case{"rtspu://h", "rtspu", 3},
                        Case{"rtsps://host/x", "rtsps", 3},
                        Case{"tcp://h:1", "tcp", 4},
                        Case{"udp://x", "udp", 5},
                        Case{"SRT://host:1?streamid=x", "srt", 6},
                        Case{"fake://", "fake", 7},
                        Case{"play://", "play", 8},
                        Case{"snapshot://x", "snapshot", 9},
                        Case{"C:/media/file.mp4", "", 10},
                        Case{"", "", 10},
                        Case{"ftp://h", "ftp", 10},
                        Case{"rtsp+tcp://h/x", "rtsp", 3},
                        Case{"srt+x", "srt", 6},
                        Case{"a://b+c", "a", 10}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(getUrlScheme(c.url), c.scheme);
    EXPECT_EQ(urlSchemeKind(c.url), c.kind);
  }
}

TEST(UrlPath, PathStartPathAndQuery) {
  struct Case {
    const char* url;
    size_t start;
    const char* path;
    const char* query;
  };
  for (const Case& c :
       {Case{"rtmp://host/app/stream?x=2", 12, "app/stream?x=2", "x=2"},
        Case{"rtsp://host:8554?x=1", noUrlIndex, "", ""}, Case{"rtsp://host:8554/live", 17, "live", ""},
        Case{"file:///tmp/a?b", 7, "/tmp/a?b", "b"},
        Case{"srt://host:10080?streamid=x&maxbw=5", 0, "srt://host:10080?streamid=x&maxbw=5", "streamid=x&maxbw=5"},
        Case{"ftp://h/p?q=1", 0, "ftp://h/p?q=1", "q=1"}, Case{"no-scheme?x=1", 0, "no-scheme?x=1", "x=1"},
        Case{"http://h/a?b?c", 9, "a?b?c", "b?c"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(getUrlPathStart(c.url), c.start);
    EXPECT_EQ(getUrlPath(c.url), c.path);
    EXPECT_EQ(getUrlQuery(c.url), c.query);
  }
}

// A piece is split at its first "=", so a stream id keeps the later ones. In the long example "=3"
// has no name and "z" has no "=", so both are dropped; x=4 replaces x=1, and "w=" stays with an
// empty value.
TEST(UrlQuery, ParseAddRemove) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parseUrlQuery("srt://h:1?streamid=#!::r=live/a,m=publish&latency=200"),
            (Map{{"streamid", "#!::r=live/a,m=publish"}, {"latency", "200"}}));
  // Both separators, empty pieces, a leading "=", a name given twice.
  EXPECT_EQ(parseUrlQuery("rtmp://h/a?x=1;y=2&&=3&z&x=4&w="), (Map{{"x", "4"}, {"y", "2"}, {"w", ""}}));
  EXPECT_EQ(parseUrlQuery("rtmp://h/a"), Map{});

  // The separator is "?" for the first parameter and "&" after that. An empty value adds the bare
  // name without "=", a form that parseUrlQuery drops.
  EXPECT_EQ(addUrlQueryParameter("srt://h:1", "maxbw", "-1"), "srt://h:1?maxbw=-1");
  EXPECT_EQ(addUrlQueryParameter("srt://h:1?latency=200", "maxbw", "-1"), "srt://h:1?latency=200&maxbw=-1");
  EXPECT_EQ(addUrlQueryParameter("rtmp://h/a", "flag", ""), "rtmp://h/a?flag");

  // One separator goes along with the removed parameter, and the "?" goes too when no parameter is
  // left. Names are compared whole, so "streamidx" stays.
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1?streamid=x&latency=200", "streamid"), "srt://h:1?latency=200");
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1?streamid=x", "streamid"), "srt://h:1");
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1?streamid=x;latency=1", "streamid"), "srt://h:1?latency=1");
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1?a=1&streamid=x&b=2", "streamid"), "srt://h:1?a=1&b=2");
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1?streamidx=1", "streamid"), "srt://h:1?streamidx=1");
  EXPECT_EQ(removeUrlQueryParameter("srt://h:1", "streamid"), "srt://h:1");
}

// Each character of the second argument is a delimiter by itself, and empty pieces are dropped.
// With no delimiters the text comes back as one piece.
TEST(UrlQuery, SplitAtDelimiters) {
  using List = std::vector<std::string>;
  EXPECT_EQ(splitAtDelimiters("a&b;;c", "&;"), (List{"a", "b", "c"}));
  EXPECT_EQ(splitAtDelimiters("&&a&", "&"), (List{"a"}));
  EXPECT_EQ(splitAtDelimiters("&;&", "&;"), List{});
  EXPECT_EQ(splitAtDelimiters("", "&"), List{});
  EXPECT_EQ(splitAtDelimiters("abc", ""), (List{"abc"}));
}

// The numbers are read from the front and trailing text is ignored, so "29.97" gives 29/1. A
// missing slash means a denominator of 1, but a slash with no number after it is refused. With
// rejectNegatives set, the rows refuse zero as well as negative values on either side.
TEST(ParseFraction, Table) {
  struct Case {
    const char* text;
    bool rejectNegatives;
    bool ok;
    int32_t num, den;
  };
  for (const Case& c : {Case{"30000/1001", true, true, 30000, 1001},
                        Case{"25", true, true, 25, 1},
                        Case{"29.97", true, true, 29, 1},
                        Case{"+30", true, true, 30, 1},
                        Case{" 30/ 2", true, true, 30, 2},
                        Case{"30/1abc", true, true, 30, 1},
                        Case{"2147483647", true, true, 2147483647, 1},
                        Case{"2147483648", true, false, 0, 0},
                        Case{"99999999999999999999", false, false, 0, 0},
                        Case{"30/-1", true, false, 0, 0},
                        Case{"30/-1", false, true, 30, -1},
                        Case{"-30/1", true, false, 0, 0},
                        Case{"-30/1", false, true, -30, 1},
                        Case{"-2147483648", false, true, -2147483647 - 1, 1},
                        Case{"30/0", true, false, 0, 0},
                        Case{"0/1", true, false, 0, 0},
                        Case{"/30", true, false, 0, 0},
                        Case{"abc", true, false, 0, 0},
                        Case{"", true, false, 0, 0},
                        Case{"30/", true, false, 0, 0},
                        Case{"+", true, false, 0, 0},
                        Case{"30/x", true, false, 0, 0}}) {
    SCOPED_TRACE(c.text);
    // Start values that no row expects as a result, so a refusal that still wrote to an output
    // would be noticed.
    int32_t num = 7;
    int32_t den = 9;
    EXPECT_EQ(parseFraction(c.text, num, den, c.rejectNegatives), c.ok);
    // A refusal leaves the outputs as they were.
    EXPECT_EQ(num, c.ok ? c.num : 7);
    EXPECT_EQ(den, c.ok ? c.den : 9);
  }
}

}  // namespace
