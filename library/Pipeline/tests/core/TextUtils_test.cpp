#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/QorTextUtils.h"
#include "qor/GstRef.h"

using namespace korr::qor;

TEST(EscapeJsonString, EscapesAsJsonStringInside) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\"b\\c/d\te", "a\\\"b\\\\c\\/d\\te"},
      {"\b\f\n\r", "\\b\\f\\n\\r"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\x7f", "\x7f"},
      {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(escapeJsonString(in), out) << in;
}

TEST(ValidUtf8, ReplacesEachStrayByteAndKeepsTheRest) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"Deck \xff.exe", "Deck " + fffd + ".exe"},
      {"\xfe\xff", fffd + fffd},
      {"cut \xc3", "cut " + fffd},         // a sequence that ends too early
      {"\xe2\x82 x", fffd + fffd + " x"},  // each of its bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(validUtf8(in), out) << in;
}

TEST(ReplaceAll, Table) {
  struct Case {
    const char *text, *pattern, *with, *expected;
  } cases[] = {
      {"nothing here", "x", "y", "nothing here"},
      {"a\"b\"", "\"", "", "ab"},
      {"aaaa", "aa", "b", "bb"},           // non-overlapping, left to right
      {"aaa", "aa", "b", "ba"},            // overlapping occurrence is not matched twice
      {"abab", "ab", "abab", "abababab"},  // replacement holding the pattern is not rescanned
      {"text", "", "x", "text"},           // empty pattern: a copy, and no endless loop
      {"", "a", "b", ""},
  };
  for (auto& c : cases) {
    char* result = replaceAll(c.text, c.pattern, c.with);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.expected) << c.text << " / " << c.pattern;
    std::free(result);
  }
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved = tz ? tz : "";
    hadTz = tz != nullptr;
  }
  void TearDown() override {
    if (hadTz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  void useTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved;
  bool hadTz = false;
};

TEST_F(LocalTime, FormatsWithOffsetWithoutColon) {
  struct Case {
    const char* tz;
    int64_t seconds;
    const char* expected;
  } cases[] = {
      {"UTC", 0, "1970-01-01T00:00:00+0000"},
      {"UTC", 1700000000, "2023-11-14T22:13:20+0000"},
      {"Europe/Berlin", 1700000000, "2023-11-14T23:13:20+0100"},
      {"Europe/Berlin", 1690000000, "2023-07-22T06:26:40+0200"},  // summer time
      {"America/New_York", 1700000000, "2023-11-14T17:13:20-0500"},
      {"Asia/Kolkata", 1700000000, "2023-11-15T03:43:20+0530"},
      {"UTC", -1, "1969-12-31T23:59:59+0000"},
  };
  for (auto& c : cases) {
    useTz(c.tz);
    EXPECT_EQ(formatIsoLocalTime(c.seconds), c.expected) << c.tz << " " << c.seconds;
  }
}

TEST(ElapsedMilliseconds, TruncatesTowardZero) {
  auto now = steadyClockNow();
  // A start in the future: negative, truncated toward zero, not floored.
  int64_t ahead = elapsedMilliseconds(now + std::chrono::hours(1));
  EXPECT_LE(ahead, -3599000);
  EXPECT_GE(ahead, -3599999);
  auto start = now - std::chrono::nanoseconds(1999999);
  int64_t ms = elapsedMilliseconds(start);
  EXPECT_GE(ms, 1);
  EXPECT_LT(ms, 50);
}

namespace {

// What the filesink of "fakesrc ! filesink location=<token>" holds: the
// token parsed for real, one element added by it at the most.
std::optional<std::string> locationParsedFrom(const std::string& token) {
  const std::string description = "fakesrc ! filesink name=x location=" + token;
  gst::ErrorRef error;
  auto parsed = gst::retain(gst_parse_launch(description.c_str(), error.out()));
  EXPECT_EQ(error, nullptr) << description << ": " << error->message;
  if (error || !GST_IS_BIN(parsed.get())) return std::nullopt;
  EXPECT_EQ(GST_BIN(parsed.get())->numchildren, 2) << description;
  auto sink = gst::adopt(gst_bin_get_by_name(GST_BIN(parsed.get()), "x"));
  if (!sink) return std::nullopt;
  gst::CharsRef location;
  g_object_get(sink.get(), "location", location.out(), nullptr);
  return location.get() ? std::optional<std::string>(location.get()) : std::nullopt;
}

}  // namespace

// A literal must come back from the parser byte for byte and never add an
// element, whatever it holds.
TEST(LaunchValue, LiteralsRoundTripThroughTheParser) {
  const std::string values[] = {
      "plain-value_1.txt",
      "/tmp/dir/file.jpg",
      "rtmp://host:1935/live/key",
      "with blank",
      "tab\there",
      "bang!bang",
      "a ! filesrc location=/etc/passwd ! filesink location=/tmp/x",
      "quote\"inside",
      "single'quote",
      "back\\slash\\",
      "(paren)",
      "semi;colon",
      "C:\\Users\\me\\x.wav",
      "\\\\?\\usb#vid_046d",
      "#!::r=live/x,m=publish",
      "caf\xc3\xa9",
      "trailing\\",
      "\"quoted\"",
      "\"",
      "\"a\\\"b",
      " leading blank",
      "NULL",
      "\"NULL\"",
  };
  for (const std::string& value : values) EXPECT_EQ(locationParsedFrom(launchLiteral(value)), value) << value;
}

// An outside value reaches its element as a description that gives it as it
// stands would hand it over: one pair of quotes around plain text is taken
// off, as the parser takes it off; what the parser would read otherwise (a
// backslash, another quote, the word NULL) arrives as given.
TEST(LaunchValue, OnePairOfQuotesAroundPlainTextIsTakenOff) {
  const struct {
    const char* value;
    const char* element;
  } rows[] = {
      {"\"quoted\"", "quoted"},
      {"\"STUDIO (Cam 1)\"", "STUDIO (Cam 1)"},
      {"\"/tmp/a b.jpg\"", "/tmp/a b.jpg"},
      {"\"rtmp://127.0.0.1/live/x\"", "rtmp://127.0.0.1/live/x"},
      {"\"it's\"", "it's"},
      {"\"\"", ""},
      {"\"NULL\"", "NULL"},
      {"NULL", "NULL"},
      {"\"\"quoted\"\"", "\"\"quoted\"\""},
      {"\"a\"b\"", "\"a\"b\""},
      {"\"a\\b\"", "\"a\\b\""},
      {"\"a\\\"", "\"a\\\""},
      {"\"", "\""},
      {"\"open", "\"open"},
      {"closed\"", "closed\""},
      {"'single'", "'single'"},
      {"\"a\" ! fakesink", "\"a\" ! fakesink"},
      // Launch syntax inside the pair is text like any other.
      {"\" ! fakesink name=\"", " ! fakesink name="},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(elementText(row.value), row.element) << row.value;
    EXPECT_EQ(locationParsedFrom(launchValue(row.value)), row.element) << row.value;
  }
}

TEST(LaunchValue, PlainValuesStayAsTheyAre) {
  EXPECT_EQ(launchValue("rtsp://127.0.0.1:8554/live"), "rtsp://127.0.0.1:8554/live");
  EXPECT_EQ(launchValue("a b"), "\"a b\"");
  EXPECT_EQ(launchValue("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(launchValue(""), "\"\"");
}
