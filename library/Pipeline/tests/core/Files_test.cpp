// Files that a user names for the engine to write or read whole (a report,
// a configuration): a link at the name is followed as the system follows
// protected links, so that another user's link in a sticky folder that
// anyone may write leads neither a write nor a read to a file only the
// engine's user may reach.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/QorFiles.h"
#include "qortest/Process.h"

using namespace korr::qor;

namespace {

const std::string kRefused = "a link of another user in a folder that anyone may write";

struct LinkCase {
  const char* name;
  bool othersLink;  // made as root, for uid 65534
  const char* target;
  mode_t folderMode;  // of the folder the link lies in
  std::string writeProblem;
  std::string readProblem;
  // Where a write lands, beside the folder: "file" (what the link names),
  // "missing" (what it names made), or nowhere.
  const char* written;
};

// "in" holds the link, "file" beside it what the link names ("earlier").
std::string layOut(const qortest::TempDir& dir, const LinkCase& c) {
  const std::string link = dir.file("in/link");
  dir.write("file", "earlier");
  EXPECT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
  EXPECT_EQ(symlink(c.target, link.c_str()), 0);
  if (c.othersLink) {
    EXPECT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(chmod(dir.file("in").c_str(), c.folderMode), 0);
  return link;
}

bool isLink(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(ProtectedFiles, LinkAtTheNameIsFollowedAsTheSystemFollowsProtectedOnes) {
  const std::string missing = "No such file or directory";
  const LinkCase cases[] = {
      {"OwnLinkToAFile", false, "../file", 01777, "", "", "file"},
      {"OwnLinkThatLeadsToNothingYet", false, "../missing", 01777, "", missing, "missing"},
      {"OwnLinkIntoAFolderThatIsMissing", false, "../gone/missing", 01777, missing, missing, nullptr},
      {"OtherUsersLinkToAFile", true, "../file", 01777, kRefused, kRefused, nullptr},
      {"OtherUsersLinkThatLeadsToNothing", true, "../missing", 01777, kRefused, kRefused, nullptr},
      {"OtherUsersLinkInAFolderNotSticky", true, "../file", 0777, "", "", "file"},
  };
  for (const LinkCase& c : cases) {
    if (c.othersLink && geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    {
      qortest::TempDir dir;
      const std::string link = layOut(dir, c);
      std::string problem;
      const FileDescriptor file = openRegularFileForWriting(link, &problem);
      EXPECT_EQ(static_cast<bool>(file), c.written != nullptr);
      EXPECT_EQ(problem, c.writeProblem);
      if (file) {
        EXPECT_TRUE(writeAll(file.get(), "report"));
      }
      const std::string written = c.written ? c.written : "";
      EXPECT_EQ(qortest::readFile(dir.file("file")), written == "file" ? "report" : "earlier");
      struct stat info {};
      if (written == "missing") {
        EXPECT_EQ(qortest::readFile(dir.file("missing")), "report");
      } else {
        EXPECT_NE(lstat(dir.file("missing").c_str(), &info), 0) << "made through the link";
      }
      EXPECT_NE(lstat(dir.file("gone").c_str(), &info), 0) << "a folder was made";
      EXPECT_TRUE(isLink(link));
    }
    {
      qortest::TempDir dir;
      const std::string link = layOut(dir, c);
      std::string problem;
      const std::optional<std::string> content = readRegularFile(link, 1024, &problem);
      EXPECT_EQ(content, c.readProblem.empty() ? std::optional<std::string>("earlier") : std::nullopt);
      EXPECT_EQ(problem, c.readProblem);
      EXPECT_TRUE(isLink(link));
    }
  }
}

}  // namespace
