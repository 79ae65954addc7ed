#include "internal/winapi/winapi.hpp"

#include <gtest/gtest.h>

#include "internal/repository/repository.hpp"
#include "standin_fixture.hpp"

namespace mirro::winapi {
namespace {

using repository::isHWndPowerpointEditor;
using repository::isHWndSlideShow;

TEST(TitlePredicates, ShowAndEditorWindowsInEnglishAndFrench) {
  struct Case {
    const char* title;
    bool show;
    bool editor;
  };
  // Titles are in lower case because that is how a search passes them to a predicate. No title
  // counts as both show and editor, and "slide show viewer" without "powerpoint" is neither.
  for (const Case c :
       {Case{"powerpoint slide show - [deck.pptx]", true, false},
        Case{"diaporama powerpoint - [deck.pptx]", true, false}, Case{"deck.pptx - powerpoint slideshow", true, false},
        Case{"deck.pptx - powerpoint", false, true}, Case{"deck.pptx - slide show viewer", false, false},
        Case{"notes about deck", false, false}}) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(isHWndSlideShow(c.title), c.show);
    EXPECT_EQ(isHWndPowerpointEditor(c.title), c.editor);
  }
}

TEST(Utf16, DecodesPairsAndReplacesBrokenUnits) {
  EXPECT_EQ(utf16ToString(u"d\u00e9ck"),
            "d\xc3\xa9"
            "ck");
  // A surrogate pair becomes one four-byte character, and the unit after it is not lost.
  EXPECT_EQ(utf16ToString(std::u16string{0xD83D, 0xDE00, u'x'}), "\xf0\x9f\x98\x80x");
  EXPECT_EQ(utf16ToString(std::u16string{u'a', 0xD800, u'b'}),
            "a\xef\xbf\xbd"
            "b");
  // Text ends at the first zero unit, as it does in a zero-filled title buffer.
  EXPECT_EQ(utf16ToString(std::u16string{u'a', 0, u'b'}), "a");
  // The accented capital must be lowered too, which an ASCII-only mapping would miss.
  EXPECT_EQ(ToLower("\xc3\x89"
                    "CRAN Deck"),
            "\xc3\xa9"
            "cran deck");
}

TEST(Handles, ParseRefusesNonDecimalText) {
  EXPECT_EQ(stringToUint64("18446744073709551615").value, UINT64_MAX);
  // The last value is UINT64_MAX plus one, so it fails on range and the others on syntax. Only the
  // shared start of the message is compared.
  for (const char* bad : {"abc", "", "-1", "12x", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(stringToUint64(bad).err.Text().starts_with("Invalid HWND: parsing \"" + std::string(bad) + "\": "));
  }
}

class WindowHelpers : public testing::StandinTest {
 protected:
  // Replaces the whole window list, so each test starts from exactly the windows it names.
  void Windows(nlohmann::json windows) {
    Update([&](nlohmann::json& s) { s["windows"] = windows; });
  }
  std::unique_ptr<platform::WindowSystem> ws_ = standin::MakeWindowSystem();
};

TEST_F(WindowHelpers, FindsFirstMatchingTitleCaseInsensitively) {
  // Window 5 has no title and must be skipped. Window 9 gives its title as UTF-16 units, to
  // include a surrogate pair.
  Windows({{{"hwnd", 5}, {"title", ""}, {"state", "normal"}},
           {{"hwnd", 6}, {"title", "MyDeck2.pptx - PowerPoint"}, {"state", "normal"}},
           {{"hwnd", 7}, {"title", "PowerPoint Slide Show - [MyDeck2.pptx]"}, {"state", "normal"}},
           {{"hwnd", 8}, {"title", "Diaporama PowerPoint - [deck.pptx]"}, {"state", "normal"}},
           {{"hwnd", 9},
            {"units", std::vector<int>{'D', 'e', 'c', 'k', ' ', 0xD83D, 0xDE00, ' ', 'P', 'o', 'w', 'e', 'r', 'P', 'o',
                                       'i', 'n', 't'}},
            {"state", "normal"}}});
  auto editor = FindWindowWithTitle(*ws_, "deck", isHWndPowerpointEditor);
  EXPECT_EQ(editor.title, "MyDeck2.pptx - PowerPoint");
  EXPECT_EQ(editor.handle, "6");
  auto show = FindWindowWithTitle(*ws_, "DECK", isHWndSlideShow);
  EXPECT_EQ(show.handle, "7");  // first of two matches wins
  // The closing bracket rules out window 7, whose title ends in "deck2.pptx]".
  EXPECT_EQ(FindWindowWithTitle(*ws_, "deck.pptx]", isHWndSlideShow).handle, "8");
  // Window 9 is found by its lower-cased title but reported with its capitals intact.
  EXPECT_EQ(FindWindowWithTitle(*ws_, "deck \xf0\x9f\x98\x80", isHWndPowerpointEditor).title,
            "Deck \xf0\x9f\x98\x80 PowerPoint");
  auto none = FindWindowWithTitle(*ws_, "other", isHWndSlideShow);
  EXPECT_EQ(none.title, "");
  EXPECT_EQ(none.handle, "0");
}

TEST_F(WindowHelpers, MinimiseAndSendToBackAndTheirFailures) {
  Windows({{{"hwnd", 1}, {"title", "a"}, {"state", "normal"}},
           {{"hwnd", 2}, {"title", "b"}, {"state", "normal"}},
           {{"hwnd", 3}, {"title", "c"}, {"state", "hidden"}}});
  // An Error that tests false means success.
  EXPECT_FALSE(SetWindowToBackground(*ws_, "1"));
  EXPECT_FALSE(MinimizeWindowFromString(*ws_, "2"));
  const auto s = State();
  // Window 1 moved to the end of the list, which leaves window 2 at index 0 for the next check.
  EXPECT_EQ(s["windows"].back()["hwnd"], 1);  // bottom of the z-order
  EXPECT_EQ(s["windows"][0]["state"], "minimized");

  // "0" is a valid number, so it gets past parsing and the window system refuses it; "x1" below
  // fails in parsing.
  EXPECT_EQ(SetWindowToBackground(*ws_, "0").Text(), "failed to send window to background: Invalid window handle.");
  EXPECT_EQ(MinimizeWindowFromString(*ws_, "0").Text(), "failed to minimize window: Invalid window handle.");
  // The show-state call reports a hidden window as a failure.
  EXPECT_TRUE(MinimizeWindowFromString(*ws_, "3").Text().starts_with("failed to minimize window: "));
  EXPECT_EQ(MinimizeWindowFromString(*ws_, "x1").Text(), "Invalid HWND: parsing \"x1\": invalid syntax");
  EXPECT_EQ(SetWindowToBackground(*ws_, "x1").Text(), "Invalid HWND: parsing \"x1\": invalid syntax");
}

TEST(BaseName, CutsExtensionThenFolders) {
  struct Case {
    const char* path;
    const char* base;
  };
  // Both kinds of slash separate folders. Only the last extension goes, so "q3.review.pptx" keeps
  // "q3.review", and the dot in "some.dir" must not be taken for the start of an extension.
  for (const Case c : {Case{"/a/q3.review.pptx", "q3.review"}, Case{"C:\\talks\\deck.ppt", "deck"},
                       Case{"some.dir\\deck", "deck"}, Case{"some.dir/deck", "deck"}, Case{"deck", "deck"},
                       Case{"placeholder/filepath/mypowerpoint.ppt", "mypowerpoint"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(repository::getFilenameWithoutExtension(c.path), c.base);
  }
}

}  // namespace
}  // namespace mirro::winapi
