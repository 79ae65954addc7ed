#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korr::qor {

// Paths the engine opens from its own threads must name regular files
// (links followed): opening a FIFO waits for its other end, reading a
// device may never end, and a start that did either would hold every
// request behind it.

// The path names an existing regular file.
bool isRegularFile(const std::string& path);
// The path names a regular file or nothing yet (an output that makes it),
// also when one of its folders is missing.
bool isRegularFileOrAbsent(const std::string& path);

// An open file descriptor, closed with its owner.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
  void reset(int next = -1);

 private:
  int fd = -1;
};

// Files that a user names for the engine to read or write whole (a
// configuration, a report) are judged by what was opened, never by a look
// beforehand, so that nothing can be swapped in between; they are opened
// without blocking, so a FIFO is refused at once instead of waiting for its
// other end. Each answers an invalid descriptor and says why in problem
// ("Is a directory", "not a regular file", the system's text) when the path
// cannot be used.

// A regular file opened for reading.
FileDescriptor openRegularFileForReading(const std::string& path, std::string* problem = nullptr);
// The whole content of a regular file of at most maxBytes (one that grows
// past that while it is read is refused as well).
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string* problem = nullptr);
// A regular file opened for writing and emptied; made when absent, with
// what a plain create gives under the umask.
FileDescriptor openRegularFileForWriting(const std::string& path, std::string* problem = nullptr);
// Writes all of the text; false (errno set) when the file takes no more.
bool writeAll(int fd, std::string_view text);

// Makes a new file in the folder (a descriptor of it) under a name nobody can
// guess, prefix + random letters + suffix, opened for writing. The name is
// never one that exists already, and a link there is never followed, so
// nothing planted in the folder can be written through it. name receives the
// name made.
FileDescriptor createUniqueFile(int folder, const std::string& prefix, const std::string& suffix, mode_t mode,
                                std::string& name);

}  // namespace korr::qor
