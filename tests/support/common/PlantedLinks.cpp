/*
 * Plants symbolic links in a shared folder that lead to a victim in a private one, then tells what
 * a program run on them has altered. plantedLinkCases() supplies the folder's mode and owner, the
 * link's owner and the way in; the PlantedLink constructor builds the tree in a TempDir and sets
 * pathGiven. changes() compares the tree with what was planted. The links and the folder are given
 * to other users, which takes root rights, and a step that fails in must() throws.
 */
#include "qortest/PlantedLinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace qortest {
namespace {

constexpr uid_t kProgramUser = 0;
constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;

void must(bool done, const std::string& what) {
  if (!done) throw std::runtime_error("cannot " + what);
}

size_t entriesIn(const std::string& folder) {
  size_t entries = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
    ++entries;
  return entries;
}

}  // namespace

const std::vector<PlantedLinkCase>& plantedLinkCases() {
  using Way = PlantedLinkCase::Way;
  // The last value is false in the rows where the folder is both sticky and world-writable and the
  // link belongs neither to user 0 nor to the folder's owner. That is when Linux refuses user 0
  // the link under fs.protected_symlinks.
  static const std::vector<PlantedLinkCase> cases = {
      {"OtherUsersLinkInStickyFolder", 01777, kProgramUser, kNobody, Way::AtThePath, false},
      {"OtherUsersLinkInStickyFolderOfAThirdUser", 01777, kOther, kNobody, Way::AtThePath, false},
      {"OtherUsersLinkToTheFolder", 01777, kProgramUser, kNobody, Way::ToTheFolder, false},
      {"OtherUsersLinkBehindOwnLink", 01777, kProgramUser, kNobody, Way::BehindOwnLink, false},
      {"OwnLinkInStickyFolder", 01777, kProgramUser, kProgramUser, Way::AtThePath, true},
      {"OwnLinkInStickyFolderOfAnotherUser", 01777, kOther, kProgramUser, Way::AtThePath, true},
      {"FolderOwnersLinkInStickyFolder", 01777, kOther, kOther, Way::AtThePath, true},
      {"OwnLinkToTheFolder", 01777, kProgramUser, kProgramUser, Way::ToTheFolder, true},
      {"OtherUsersLinkInFolderNotSticky", 0777, kProgramUser, kNobody, Way::AtThePath, true},
      {"OtherUsersLinkInStickyFolderNotWorldWritable", 01775, kProgramUser, kNobody, Way::AtThePath, true},
  };
  return cases;
}

PlantedLink::PlantedLink(const TempDir& dir, const PlantedLinkCase& c, const std::vector<std::string>& names,
                         const std::string& victimContent, PlantedTarget target)
    : root(dir.path()),
      victimPath(dir.file(target == PlantedTarget::InAMissingFolder ? "private/gone/victim" : "private/victim")),
      shared(dir.file("shared")),
      linkOwner(c.linkOwner),
      target(target) {
  must(!names.empty(), "plant no link");
  must(mkdir(dir.file("private").c_str(), 0700) == 0, "make the private folder");
  if (target == PlantedTarget::Victim) {
    dir.write("private/victim", victimContent);
    // The umask shaped the bits at creation; 0640 is the value changes() compares with.
    must(chmod(victimPath.c_str(), 0640) == 0, "set the victim's bits");
  }
  const std::string victimFolder = victimPath.substr(0, victimPath.rfind('/'));
  must(mkdir(shared.c_str(), 0755) == 0, "make the shared folder");
  for (const std::string& name : names) {
    const std::string at = shared + "/" + name;
    switch (c.way) {
      case PlantedLinkCase::Way::AtThePath:
      case PlantedLinkCase::Way::BehindOwnLink:
        must(symlink(victimPath.c_str(), at.c_str()) == 0, "plant " + at);
        break;
      case PlantedLinkCase::Way::ToTheFolder:
        must(symlink(victimFolder.c_str(), at.c_str()) == 0, "plant " + at);
        break;
    }
    // lchown() acts on the link itself; chown() would follow it to the victim.
    must(lchown(at.c_str(), c.linkOwner, c.linkOwner) == 0, "give " + at + " away");
    planted.push_back(at);
  }
  switch (c.way) {
    case PlantedLinkCase::Way::AtThePath: pathGiven = planted.front(); break;
    case PlantedLinkCase::Way::ToTheFolder: pathGiven = planted.front() + "/victim"; break;
    // Two links in a row: mine/name leads to shared/name, which leads to the victim. The first is
    // not in planted, so changes() does not look at it.
    case PlantedLinkCase::Way::BehindOwnLink:
      must(mkdir(dir.file("mine").c_str(), 0755) == 0, "make the own folder");
      pathGiven = dir.file("mine/" + names.front());
      must(symlink(planted.front().c_str(), pathGiven.c_str()) == 0, "link " + pathGiven);
      break;
  }
  // Done after the links are in place, so the folder stays closed to other users while it is
  // filled. The chmod() also gets past the umask, which mkdir() is subject to.
  must(chown(shared.c_str(), c.folderOwner, c.folderOwner) == 0, "give the shared folder away");
  must(chmod(shared.c_str(), c.folderMode) == 0, "set the shared folder's mode");
}

std::string PlantedLink::changes() const {
  std::string found;
  struct stat info {};
  // lstat() does not follow a link put in the victim's place, so that shows up as no regular file.
  const bool made = lstat(victimPath.c_str(), &info) == 0;
  if (target == PlantedTarget::InAMissingFolder) {
    if (made) found += "the victim was made in a folder that was missing; ";
  } else if (made ? !S_ISREG(info.st_mode) : target == PlantedTarget::Victim) {
    found += "the victim is no regular file; ";
  } else if (target == PlantedTarget::Victim && (info.st_mode & 07777) != 0640) {
    found += "the victim's bits changed; ";
  }
  for (const std::string& link : planted) {
    if (lstat(link.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      found += link + " is no link any more; ";
    } else if (info.st_uid != linkOwner) {
      found += link + " changed owner; ";
    }
  }
  // The victim counts if it is there, so a temporary file left beside it makes 2 entries against 1
  // and is reported.
  const size_t victims = target == PlantedTarget::InAMissingFolder ? 0 : made ? 1 : 0;
  if (entriesIn(root + "/private") != victims) found += "something was added to the private folder; ";
  if (entriesIn(shared) != planted.size()) found += "something was added to the shared folder; ";
  return found;
}

}  // namespace qortest
