/*
 * Checks the path rules against real files in a temporary folder, and the wording of the
 * argument-count rules. The validation and sanitising cases are tables whose rows give an input
 * and the exact error text expected, an empty text meaning success.
 */
#include "internal/command/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/errors/errors.hpp"
#include "qortest/Process.h"

namespace mirro::command {
namespace {

namespace fs = std::filesystem;

// Holds one file or folder for each way a path can pass or be refused. The folder named like a
// deck shows that the directory check comes before the extension check.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"deck.pptx", "old.ppt", "talk.PPTX", "deck.ppt.bak", "notes.txt"})
      std::ofstream(dir_ / f) << "x";
    fs::create_directories(dir_ / "folder.pptx");
    fs::create_directories(dir_ / "some.dir");
    std::ofstream(dir_ / "some.dir" / "deck") << "x";
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  qortest::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.path();
};

TEST_F(PathTest, ValidateClassifiesEachRefusal) {
  struct Case {
    tree::Args args;
    Error want;  // sentinel, or none
    std::string text;
  };
  const Case cases[] = {
      {{P("deck.pptx")}, {}, ""},
      {{P("old.ppt")}, {}, ""},
      {{}, {}, "exactly 1 argument is required"},
      {{P("deck.pptx"), P("old.ppt")}, {}, "exactly 1 argument is required"},
      {{P("missing.pptx")}, errors::ErrFileNotFound, "file not found"},
      {{P("folder.pptx")}, errors::ErrIsDirectory, "path is a directory, not a file"},
      {{P("talk.PPTX")}, errors::ErrFileExtUnsupported, "file extension not supported"},
      {{P("deck.ppt.bak")}, errors::ErrFileExtUnsupported, "file extension not supported"},
      {{P("some.dir/deck")}, errors::ErrFileExtUnsupported, "file extension not supported"},
      {{P("notes.txt/deck.pptx")},
       {},
       "error checking file \"" + P("notes.txt/deck.pptx") + "\": stat " + P("notes.txt/deck.pptx") +
           ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const Error err = ValidatePPTFilePath(c.args);
    EXPECT_EQ(err.Text(), c.text);
    if (c.want) {
      EXPECT_TRUE(c.want.SameAs(err));
    }
  }
}

// In the backslash row CleanPath sees "b\..\c.pptx" as one part and keeps it; the later scan
// splits at both separators and finds "..". "..b" passes because only a whole component counts.
TEST_F(PathTest, SanitizeMakesCleanAbsolutePaths) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, out, error;
  };
  const Case cases[] = {
      {"", "", "file path cannot be empty"},
      {"/a//b/./c/../deck.pptx", "/a/b/deck.pptx", ""},
      {"/../x.pptx", "/x.pptx", ""},
      {"deck.pptx", CleanPath(cwd + "/deck.pptx"), ""},
      {"../up/deck.pptx", CleanPath(cwd + "/../up/deck.pptx"), ""},
      {"/a/b\\..\\c.pptx", "", "path traversal detected: '..' component found in path"},
      {"/a/..b/c.pptx", "/a/..b/c.pptx", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [out, err] = SanitizeFilePath(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// With the working folder removed there is nothing to resolve a relative
// path against; the reason reads as the system gives it.
TEST(PathSanitizing, AWorkingFolderThatIsGone) {
  const fs::path before = fs::current_path();
  qortest::TempDir gone;
  fs::current_path(gone.path());
  fs::remove(gone.path());
  auto [out, err] = SanitizeFilePath("deck.pptx");
  // Restored before the assertions, since other tests call fs::current_path(), which throws while
  // the working folder is missing.
  fs::current_path(before);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.Text(), "failed to resolve absolute path: getwd: no such file or directory");
}

TEST(ArgRules, Messages) {
  tree::Command c;
  c.use = "app";
  EXPECT_EQ(tree::ExactArgs(1)(c, {}).Text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(tree::MaximumNArgs(1)(c, {"a", "b"}).Text(), "accepts at most 1 arg(s), received 2");
  EXPECT_FALSE(tree::MaximumNArgs(1)(c, {"a"}));
  EXPECT_EQ(tree::NoArgs()(c, {"x"}).Text(), "unknown command \"x\" for \"app\"");
}

}  // namespace
}  // namespace mirro::command
