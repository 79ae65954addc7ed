#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "qortest/Process.h"

namespace qortest {

// In a sticky folder that anyone may write (as /tmp), another user can plant
// a link where a program is told to write, leading to a file that only the
// program's user may write. Where links are protected the system follows
// such a link only when it belongs to the program's user or to the folder's
// owner. Made as root: the links and folders of other users are chown'ed.
struct PlantedLinkCase {
  enum class Way {
    AtThePath,      // the path is the link
    ToTheFolder,    // the path goes through a link to the victim's folder
    BehindOwnLink,  // the path is an own link, elsewhere, to the planted one
  };
  const char* name;
  mode_t folderMode;  // of the folder the planted link lies in
  uid_t folderOwner;
  uid_t linkOwner;
  Way way;
  bool followed;  // as the system follows protected links
};

// The rows that tell the rule apart: whose link, whose folder, which mode,
// and which way the path leads through it. The program runs as root (0).
const std::vector<PlantedLinkCase>& plantedLinkCases();

// What the planted link leads to: the victim, a victim not made yet (a link
// may be made for a file to come), or a name in a folder that is missing.
enum class PlantedTarget { Victim, NotMadeYet, InAMissingFolder };

// One case laid out in a folder: "private" (0700) holds the victim (0640,
// kVictimContent unless told otherwise; not made, or named in the missing
// folder "private/gone", for the other targets); "shared" holds the planted
// link, named as given, and gets the case's owner and mode last. More names
// plant more links of the same kind to the same victim (for a program that
// picks its own name among them). Throws when something cannot be made.
class PlantedLink {
 public:
  static constexpr const char* kVictimContent = "private data";

  PlantedLink(const TempDir& dir, const PlantedLinkCase& c, const std::vector<std::string>& names,
              const std::string& victimContent = kVictimContent, PlantedTarget target = PlantedTarget::Victim);

  // What the program is given, for the first name.
  const std::string& path() const { return pathGiven; }
  const std::string& sharedFolder() const { return shared; }
  const std::string& victim() const { return victimPath; }
  // What is no longer as planted, the victim's content aside: the victim no
  // regular file or with other bits, a link moved, replaced or given to
  // another owner, anything added to either folder (but a victim not made
  // yet, as a regular file). Empty when all is.
  std::string changes() const;

 private:
  std::string root, victimPath, shared, pathGiven;
  std::vector<std::string> planted;
  uid_t linkOwner;
  PlantedTarget target;
};

}  // namespace qortest
