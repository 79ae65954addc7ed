#include "core/QorFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korr::qor {

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isRegularFileOrAbsent(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  // A folder of the path that is missing, or that is a file, leaves the
  // path naming nothing: the output that makes it fails as it starts.
  return errno == ENOENT || errno == ENOTDIR;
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

FileDescriptor openRegularFileForReading(const std::string& path, std::string* problem) {
  if (holdsNul(path, problem)) return {};
  return keepRegular(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), problem);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string* problem) {
  const FileDescriptor file = openRegularFileForReading(path, problem);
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
  if (holdsNul(path, problem)) return {};
  // Emptied only once it is known to be a regular file.
  FileDescriptor file =
      keepRegular(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666), problem);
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
