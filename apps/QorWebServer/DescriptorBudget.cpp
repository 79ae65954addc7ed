/*
 * Subtracts the entries of /proc/self/fd from the soft descriptor limit.
 */
#include "DescriptorBudget.h"

#include <dirent.h>
#include <sys/resource.h>

namespace korr::qor {

bool descriptorsForAStart() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  DIR* open = opendir("/proc/self/fd");
  if (!open) return false;  // not even one left to look
  long count = 0;
  while (const dirent* entry = readdir(open)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(open);
  // The count includes the scan's own descriptor, closed by now: at a limit of 1024, 960 entries
  // pass and 961 fail.
  return static_cast<long>(limit.rlim_cur) - count >= kDescriptorsPerStart;
}

}  // namespace korr::qor
