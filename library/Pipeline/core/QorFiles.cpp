#include "core/QorFiles.h"

#include <sys/stat.h>

#include <cerrno>

namespace korr::qor {

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFileOrAbsent(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  return errno == ENOENT;
}

}  // namespace korr::qor
