// Window records, enumeration and its filters, the process look-ups and the
// OS build decision, over the stand-in window and process services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "CaptureTestSupport.h"
#include "WindowsStandin.h"
#include "capture/QorWindows.h"
#include "qortest/LogCapture.h"

using namespace korr::qor;
using capturetest::FixtureWindow;

namespace {

struct Expected {
  QorWindowHandle handle;
  std::string title;
  uint32_t width;
  uint32_t height;
  std::string application;
};

// A wrong count ends this helper before the loop, which would otherwise index past the shorter
// list. It does not end the calling test, whose later checks still run.
void expectWindows(const QorWindowList& list, const std::vector<Expected>& expected) {
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    EXPECT_EQ(list[i].getHandle(), expected[i].handle);
    EXPECT_EQ(list[i].getLabel(), expected[i].title);
    EXPECT_EQ(list[i].getSize().width, expected[i].width);
    EXPECT_EQ(list[i].getSize().height, expected[i].height);
    EXPECT_EQ(list[i].getExecutableName(), expected[i].application);
  }
}

// readlink writes no terminating zero, so the text is built from the returned length; a failure
// (-1) gives an empty name.
std::string ownExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, n > 0 ? static_cast<size_t>(n) : 0);
  // Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole text is kept.
  return text.substr(text.rfind('/') + 1);
}

// A pid no Linux system hands out (above the largest pid_max).
constexpr uint32_t kVanishedPid = 4000000000u;

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    own = static_cast<uint32_t>(getpid());
    // A failed assertion in SetUp skips the test body, so no test runs with a helper process that
    // did not start.
    ASSERT_NE(app.pid(), 0u);
    // Topmost first.
    capturetest::writeWindows({
        {0x1001, own, "800x600", "ve", "Engine console"},
        {0x1002, app.pid(), "1024x768", "ve", "Slides - Deck \xc3\xa9t\xc3\xa9"},
        {0x1003, app.pid(), "640x480", "v", "Slides - disabled dialog"},
        {0x1004, app.pid(), "640x480", "e", "Slides - hidden"},
        {0x1005, app.pid(), "-", "ve", "Slides - no rectangle"},
        {0x1006, kVanishedPid, "0x0", "ve", "Gone app"},
    });
  }
  void TearDown() override { capturetest::writeWindows({}); }

  // As a member it is started before SetUp and outlives TearDown, so its pid and name stay valid
  // throughout the test.
  capturetest::RunningApp app;
  uint32_t own = 0;
};

TEST_F(Windows, EveryProcessInZOrderWithoutHiddenOrDisabledWindows) {
  // Four of the six rows remain: 0x1003 is disabled and 0x1004 hidden. The vanished process costs
  // its window only the application name, which becomes "unknown".
  expectWindows(enumerateWindows(kAllProcessWindows, "", true, true, true),
                {{0x1001, "Engine console", 800, 600, ownExecutable()},
                 {0x1002, "Slides - Deck \xc3\xa9t\xc3\xa9", 1024, 768, app.name()},
                 {0x1005, "Slides - no rectangle", 0, 0, app.name()},
                 {0x1006, "Gone app", 0, 0, "unknown"}});
}

TEST_F(Windows, ProcessFilterAndSwitchedOffFields) {
  expectWindows(enumerateWindows(kOwnProcessWindows, "", true, true, true),
                {{0x1001, "Engine console", 800, 600, ownExecutable()}});
  // Title, size and application left out: empty title, 0x0, "unknown".
  expectWindows(enumerateWindows(static_cast<int32_t>(app.pid()), "", false, false, false),
                {{0x1002, "", 0, 0, "unknown"}, {0x1005, "", 0, 0, "unknown"}});
  // No row has this pid, and the filter then gives an empty list rather than falling back to all
  // windows.
  EXPECT_TRUE(enumerateWindows(12345678, "", true, true, true).empty());
}

TEST_F(Windows, TitlePartIsCaseSensitiveAndTheTopmostMatchWins) {
  // A title part is matched even when titles are not asked for.
  expectWindows(enumerateWindows(kAllProcessWindows, "Slides", false, false, false),
                {{0x1002, "Slides - Deck \xc3\xa9t\xc3\xa9", 0, 0, "unknown"},
                 {0x1005, "Slides - no rectangle", 0, 0, "unknown"}});
  EXPECT_TRUE(enumerateWindows(kAllProcessWindows, "slides", true, false, false).empty());

  // Four titles contain "Slides"; 0x1002 is the topmost of them.
  EXPECT_EQ(findWindowByName(kAllProcessWindows, "Slides"), 0x1002u);
  EXPECT_EQ(findWindowByName(kAllProcessWindows, "\xc3\xa9t\xc3\xa9"), 0x1002u);
  EXPECT_EQ(findWindowByName(kAllProcessWindows, "rectangle"), 0x1005u);
  // The title exists, but the look-up passes over hidden windows just as the enumeration does.
  EXPECT_EQ(findWindowByName(kAllProcessWindows, "hidden"), kNoWindow);
  EXPECT_EQ(findWindowByName(kOwnProcessWindows, "Slides"), kNoWindow);
  EXPECT_EQ(kNoWindow, 18446744073709551615u);
}

TEST_F(Windows, ListAllKeepsEmptyWindowsAndLogsItsTime) {
  qortest::LogCapture log;
  auto list = listAllWindows();
  // The same four windows as in the full enumeration; the last is the 0x0 window of the vanished
  // process, so size is no reason to drop one.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->back().getSize().width, 0u);
  EXPECT_TRUE(log.contains("Windows listed in  "));
  EXPECT_TRUE(log.contains(" ms."));
}

TEST_F(Windows, NoFixtureMeansNoWindows) {
  capturetest::removeWindows();
  EXPECT_TRUE(listAllWindows()->empty());
  EXPECT_EQ(findWindowByName(kAllProcessWindows, ""), kNoWindow);
  // A handle that no longer exists gives an empty title, not a failure.
  EXPECT_EQ(readWindowTitle(0x1001), "");
}

// A title that is no valid text (an unpaired surrogate, which the stand-in
// makes of each stray byte) keeps its valid part, each unpaired surrogate
// becoming U+FFFD; a pair stays the one character it is.
TEST_F(Windows, TitleThatIsNoValidTextKeepsItsValidPart) {
  capturetest::writeWindows({
      {0x2001, own, "800x600", "ve", "Bad \xff Title"},
      {0x2002, own, "800x600", "ve", "\xed\xa0\x80 lone \xf0\x9f\x98\x80 pair"},
  });
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(readWindowTitle(0x2001), "Bad " + fffd + " Title");
  // The bytes ed a0 80 would encode a lone surrogate, which UTF-8 forbids, so each is stray and
  // they give three U+FFFD. The four bytes from f0 are one valid character and come through as
  // they were.
  EXPECT_EQ(readWindowTitle(0x2002), fffd + fffd + fffd + " lone \xf0\x9f\x98\x80 pair");
  // The search also works on the repaired title, so the text after the bad byte can still be
  // found.
  EXPECT_EQ(findWindowByName(kAllProcessWindows, " Title"), 0x2001u);
}

TEST_F(Windows, ProcessLookups) {
  auto names = mapProcessNames();
  EXPECT_EQ(names->at(own), ownExecutable());
  EXPECT_EQ(names->at(app.pid()), app.name());

  EXPECT_EQ(findProcessIdByName(app.name()), app.pid());
  std::string otherCase = app.name();
  // One differing letter is enough for no match, and so is a name cut by four characters below:
  // the whole name has to agree. Zero means that no process was found.
  otherCase[0] = 'q';
  EXPECT_EQ(findProcessIdByName(otherCase), 0u);
  EXPECT_EQ(findProcessIdByName(app.name().substr(0, app.name().size() - 4)), 0u);

  EXPECT_EQ(findWindowProcessId(0x1002), app.pid());
  EXPECT_EQ(findWindowProcessId(0x9999), 0u);
  // The result of a failed window search can be passed straight on; it yields 0, like an unknown
  // handle.
  EXPECT_EQ(findWindowProcessId(kNoWindow), 0u);
}

TEST(OsBuild, AtLeast19041Decision) {
  using platform::OsVersionInfo;
  // The major number decides first: 11.0.0 passes despite build 0, and 6.3.19041 fails despite its
  // build. Within major 10 only the build counts, so 10.9.19040 fails, and an unknown version
  // counts as too old.
  const struct {
    std::optional<OsVersionInfo> version;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {OsVersionInfo{10, 0, 19040}, false},
      {OsVersionInfo{10, 0, 19041}, true},
      {OsVersionInfo{10, 0, 22631}, true},
      {OsVersionInfo{10, 9, 19040}, false},
      {OsVersionInfo{11, 0, 0}, true},
      {OsVersionInfo{6, 3, 19041}, false},
      {OsVersionInfo{9, 99, 99999}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(c.version->major) + "." + std::to_string(c.version->minor) + "." +
                                 std::to_string(c.version->build)
                           : "no version");
    EXPECT_EQ(buildAtLeast19041(c.version), c.expected);
  }
}

TEST(OsBuild, StandInReportsTheConfiguredBuild) {
  const char* variable = platform::standin::kWindowsBuildVariable;
  auto& service = platform::osVersionService();
  unsetenv(variable);
  EXPECT_TRUE(buildAtLeast19041(service.queryVersion()));
  EXPECT_TRUE(isWindowsBuildAtLeast19041());

  setenv(variable, "19040", 1);
  // Stops the test before the optional is dereferenced below. A lone number is taken as the build
  // of major version 10.
  ASSERT_TRUE(service.queryVersion());
  EXPECT_EQ(service.queryVersion()->major, 10u);
  EXPECT_EQ(service.queryVersion()->build, 19040u);
  setenv(variable, "11.0.22000", 1);
  EXPECT_EQ(service.queryVersion()->major, 11u);
  setenv(variable, "not a version", 1);
  // Text that cannot be read as a version gives no version at all, which the decision above treats
  // as too old.
  EXPECT_FALSE(service.queryVersion());
  // The environment belongs to the whole process, so a value left here would change the build
  // later tests see.
  unsetenv(variable);
}

}  // namespace
