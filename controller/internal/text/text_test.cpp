/*
 * Checks the text helpers with tables of raw byte strings and exact expected output. The first
 * test sends each input both through ToValidUtf8 and through decoding plus re-encoding, which must
 * agree. The others cover escaping of control characters and cutting at a byte limit.
 */
#include "internal/text/text.hpp"

#include <gtest/gtest.h>

#include "internal/errors/error.hpp"

namespace mirro::text {
namespace {

const std::string R = "\xef\xbf\xbd";  // U+FFFD

TEST(Text, IllFormedBytesAreReplacedOneByOne) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split because a hex escape takes in every hex digit that follows: the c of
  // "ck" would otherwise join \xa9.
  const Case cases[] = {
      {"d\xc3\xa9"
       "ck \xf0\x9f\x98\x80",
       "d\xc3\xa9"
       "ck \xf0\x9f\x98\x80"},  // well-formed stays
      {"d\xff"
       "ck",
       "d" + R + "ck"},
      {"\xc0\xaf", R + R},                  // overlong '/'
      {"\xed\xa0\x80", R + R + R},          // a surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"a\xe2\x82", "a" + R + R},           // cut off
      {"\x80x", R + "x"},                   // a lone continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.out);
    std::string back;
    for (char32_t cp : DecodeUtf8(c.in)) AppendUtf8(back, cp);
    EXPECT_EQ(back, c.out);
  }
  // JSON output must replace the bad byte the same way instead of throwing.
  EXPECT_EQ(DumpJson({{"p",
                       "d\xff"
                       "ck"}}),
            "{\"p\":\"d" + R + "ck\"}");
}

TEST(Text, ControlCharactersAreEscapedAsTheQuotedFormDoes) {
  struct Case {
    std::string in, escaped;
  };
  const Case cases[] = {
      {"plain d\xc3\xa9"
       "ck.pptx",
       "plain d\xc3\xa9"
       "ck.pptx"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"line\nfeed\ttab\rcr\x7f", "line\\nfeed\\ttab\\rcr\\x7f"},
      {"csi \xc2\x9b"
       "31m",
       "csi \\u009b31m"},  // C1 control, written as UTF-8
      {"byte \xff", "byte \\xff"},
      {"back\\slash \"q\"", "back\\slash \"q\""},  // left for the quoted form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControl(c.in), c.escaped);
  }
  // Quote also escapes the backslash and the double quote, which EscapeControl leaves alone.
  EXPECT_EQ(Quote("a\\\"\x1b\xc2\x9b"), "\"a\\\\\\\"\\x1b\\u009b\"");
}

TEST(Text, AbbreviateKeepsAShortPrefixOfWholeCharacters) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const std::string e = "\xc3\xa9";  // two bytes
  // The limit counts bytes of the text, not the marker. In the last row byte 5 is a continuation
  // byte, so the cut moves back to 4 and keeps one whole character.
  const Case cases[] = {
      {"short", 64, "short"},
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "...(65 bytes)"},
      {std::string(1000000, 'x'), 4, "xxxx...(1000000 bytes)"},
      {"ab" + e + "cd", 3, "ab...(6 bytes)"},  // the cut falls inside the two bytes
      {"ab" + e + "cd", 4, "ab" + e + "...(6 bytes)"},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 5, "\xf0\x9f\x98\x80...(8 bytes)"},
  };
  for (const auto& c : cases) {
    // Shortened so that a failure does not print the million-byte input.
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(Abbreviate(c.in, c.limit), c.out);
  }
}

}  // namespace
}  // namespace mirro::text
