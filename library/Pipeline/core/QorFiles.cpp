#include "core/QorFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

namespace korr::qor {

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFileOrAbsent(const std::string& path) {
  const ResolvedPath resolved = resolveProtectedPath(path);
  // A folder of the path that is missing, or that is a file, leaves the
  // path naming nothing: the output that makes it fails as it starts, as it
  // does on a link that is not followed.
  if (!resolved) return resolved.linkRefused || resolved.error == ENOENT || resolved.error == ENOTDIR;
  struct stat info {};
  if (::fstatat(resolved.folder.get(), resolved.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(info.st_mode);
  return errno == ENOENT;
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset(other.fd);
    other.fd = -1;
  }
  return *this;
}

void FileDescriptor::reset(int next) {
  if (fd >= 0) ::close(fd);
  fd = next;
}

namespace {

void say(std::string* problem, const std::string& text) {
  if (problem) *problem = text;
}

// What was opened, kept only when it is a regular file.
FileDescriptor keepRegular(int fd, std::string* problem) {
  FileDescriptor file(fd);
  if (!file) {
    // A FIFO without a reader, a socket, a device that is not there: no
    // regular file either way.
    say(problem, errno == ENXIO ? "not a regular file" : std::strerror(errno));
    return {};
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    say(problem, std::strerror(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    say(problem, S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    return {};
  }
  return file;
}

// The system takes a path as a C string: a NUL inside would open another
// file, named by what comes before it.
bool holdsNul(const std::string& path, std::string* problem) {
  if (path.find('\0') == std::string::npos) return false;
  say(problem, "the path holds a NUL character");
  return true;
}

}  // namespace

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Whether the system, where links are protected, follows a link that lies
// in this folder.
bool followsLink(const struct stat& folder, const struct stat& link) {
  const bool anyoneMayPlant = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !anyoneMayPlant || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

// A path that has to name a folder: one that ends in a slash, ".." or ".".
bool namesAFolder(std::string_view path) {
  if (path.empty()) return false;
  if (path.back() == '/') return true;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last == "." || last == "..";
}

// Puts the names of a path in front of those still to be walked, in order;
// empty names and "." are no step.
void prependNames(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> names;
  size_t from = 0;
  while (from <= path.size()) {
    const size_t slash = std::min(path.find('/', from), path.size());
    const std::string_view name = path.substr(from, slash - from);
    if (!name.empty() && name != ".") names.emplace_back(name);
    from = slash + 1;
  }
  pending.insert(pending.begin(), names.begin(), names.end());
}

// The text of a link; false when it cannot be read.
bool readLinkAt(int folder, const std::string& name, size_t sizeHint, std::string& target) {
  std::string buffer(std::max<size_t>(sizeHint, 64) + 1, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return true;
    }
    // The link grew since it was looked at.
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

ResolvedPath resolveProtectedPath(const std::string& path) {
  ResolvedPath result;
  const auto nowhere = [&](int error, bool linkRefused = false) {
    result.folder.reset();
    result.error = error;
    result.linkRefused = linkRefused;
    return std::move(result);
  };
  if (path.empty()) return nowhere(ENOENT);
  if (path.find('\0') != std::string::npos) return nowhere(EINVAL);
  const bool pathNamesAFolder = namesAFolder(path);
  bool folderOnly = pathNamesAFolder;
  std::deque<std::string> pending;
  prependNames(pending, path);
  FileDescriptor at(::open(path.front() == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return nowhere(errno);
  if (pending.empty()) return nowhere(EISDIR);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    struct stat info {};
    if (::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last || folderOnly) return nowhere(errno);
      // A file to be made, also where a link leads to nothing yet.
      result.folder = std::move(at);
      result.name = name;
      return result;
    }
    if (S_ISLNK(info.st_mode)) {
      struct stat folder {};
      if (::fstat(at.get(), &folder) != 0) return nowhere(errno);
      if (!followsLink(folder, info)) return nowhere(EACCES, true);
      if (++links > kMaxLinks) return nowhere(ELOOP);
      std::string target;
      if (!readLinkAt(at.get(), name, static_cast<size_t>(info.st_size), target)) return nowhere(errno);
      if (target.empty()) return nowhere(ENOENT);
      if (last && namesAFolder(target)) folderOnly = true;
      prependNames(pending, target);
      if (target.front() == '/') {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return nowhere(errno);
      }
      // A link to "/" (or to ".") ends the walk at a folder.
      if (pending.empty()) return nowhere(EISDIR);
      continue;
    }
    if (last) {
      if (folderOnly) return nowhere(S_ISDIR(info.st_mode) ? EISDIR : ENOTDIR);
      result.folder = std::move(at);
      result.name = name;
      return result;
    }
    if (!S_ISDIR(info.st_mode)) return nowhere(ENOTDIR);
    FileDescriptor next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return nowhere(errno);
    at = std::move(next);
  }
  return nowhere(ENOENT);
}

namespace {

constexpr const char* kLinkNotFollowed = "a link of another user in a folder that anyone may write";

// Opens what the path leads to, its links followed as resolveProtectedPath
// follows them, and keeps it only when it is a regular file. The last name
// is opened in the folder the walk ended in and never followed: a link put
// there since the walk is refused rather than followed unvetted.
FileDescriptor openProtected(const std::string& path, int flags, std::string* problem) {
  if (holdsNul(path, problem)) return {};
  const ResolvedPath resolved = resolveProtectedPath(path);
  if (!resolved) {
    say(problem, resolved.linkRefused ? kLinkNotFollowed : std::strerror(resolved.error));
    return {};
  }
  return keepRegular(::openat(resolved.folder.get(), resolved.name.c_str(), flags | O_NOFOLLOW, 0666), problem);
}

}  // namespace

FileDescriptor openRegularFileForReading(const std::string& path, std::string* problem) {
  if (holdsNul(path, problem)) return {};
  return keepRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), problem);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string* problem) {
  const FileDescriptor file = openProtected(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, problem);
  if (!file) return std::nullopt;
  std::string content;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      say(problem, std::strerror(errno));
      return std::nullopt;
    }
    if (got == 0) return content;
    if (content.size() + static_cast<size_t>(got) > maxBytes) {
      say(problem, "larger than " + std::to_string(maxBytes) + " bytes");
      return std::nullopt;
    }
    content.append(chunk, static_cast<size_t>(got));
  }
}

FileDescriptor openRegularFileForWriting(const std::string& path, std::string* problem) {
  // Emptied only once it is known to be a regular file.
  FileDescriptor file = openProtected(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, problem);
  if (file && ::ftruncate(file.get(), 0) != 0) {
    say(problem, std::strerror(errno));
    return {};
  }
  return file;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

FileDescriptor createUniqueFile(int folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                                std::string& name) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // A name taken by someone else is passed over; so many in a row are no
  // chance but a folder that takes no new file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return {};
    std::string candidate = prefix;
    for (unsigned char byte : random) candidate += kLetters[byte % 36];
    candidate += suffix;
    const int fd =
        ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd >= 0) {
      name = std::move(candidate);
      return FileDescriptor(fd);
    }
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace korr::qor
