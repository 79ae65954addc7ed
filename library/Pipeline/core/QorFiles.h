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
// also when one of its folders is missing. Links are followed as
// resolveProtectedPath follows them; a link it does not follow leaves the
// path naming nothing the output may write, which fails as it starts.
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

// A name in an opened folder: where a path leads, or why it leads nowhere.
struct ResolvedPath {
  FileDescriptor folder;  // invalid when the path leads nowhere
  std::string name;       // in the folder; what may not exist yet
  int error = 0;          // an errno value when the path leads nowhere
  bool linkRefused = false;
  explicit operator bool() const { return static_cast<bool>(folder); }
};

// Walks a path to the folder that holds its last name, by descriptors, so
// that nothing renamed meanwhile moves the end of the walk. Every link on
// the way is followed, the last name's included, the way the system follows
// links where they are protected: a link that lies in a sticky folder which
// anyone may write is followed only when it belongs to this process's user
// or to that folder's owner. Another user may plant links in such a folder
// (/tmp), and the engine's writes would otherwise reach whatever file its
// user may write. The last name need not exist, nor the file that a link
// followed names: a link made for a file to come leads to where that file
// is to be made, and stays a link. The path
// leads nowhere (error set, linkRefused for a link that is not followed)
// when it is empty, names a folder (a slash, "." or ".." at its end), or a
// folder on the way is missing or no folder.
ResolvedPath resolveProtectedPath(const std::string& path);

// Files that a user names for the engine to read or write whole (a
// configuration, a report) are judged by what was opened, never by a look
// beforehand, so that nothing can be swapped in between; they are opened
// without blocking, so a FIFO is refused at once instead of waiting for its
// other end. Each answers an invalid descriptor and says why in problem
// ("Is a directory", "not a regular file", the system's text) when the path
// cannot be used.

// A regular file opened for reading, links followed as the system follows
// them.
FileDescriptor openRegularFileForReading(const std::string& path, std::string* problem = nullptr);
// The whole content of a regular file of at most maxBytes (one that grows
// past that while it is read is refused as well). Its links are followed as
// resolveProtectedPath follows them: what is read may end up where others
// read it (a report), and another user's link must not bring a file only
// this user may read there.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes, std::string* problem = nullptr);
// A regular file opened for writing and emptied; made when absent, with
// what a plain create gives under the umask. Its links are followed as
// resolveProtectedPath follows them, so that another user's link cannot
// turn the write onto a file only this user may write; a link followed that
// leads to nothing yet makes the file where it leads, and stays.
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
