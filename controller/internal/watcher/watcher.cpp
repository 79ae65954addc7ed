/*
 * Turns inotify records into Items for a caller that loops on Next. Add picks the folder to watch
 * and, for a file, the entry name to filter by. Next hands out buffered records first and polls
 * for more only when the buffer is empty. Close sets a flag and writes to a pipe, which wakes a
 * Next blocked in poll. The mutex guards the flag, the watch data and the buffer, and is not held
 * while polling, so Close can get in.
 */
#include "internal/watcher/watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirro::watcher {
namespace {

// Lower-cases the first letter so the text reads well after a prefix: "No such file or directory"
// becomes "no such file or directory".
Error SystemError(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::New(text);
}

// A "." folder adds nothing, so a file given by bare name is reported by bare name; "/" gets no
// second slash.
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

constexpr std::uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Watcher::Watcher(int inotifyFd, int wakeRead, int wakeWrite)
    : fd_(inotifyFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

Watcher::~Watcher() {
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

Result<std::shared_ptr<Watcher>> Watcher::New() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  int wake[2];
  if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return SystemError(code);
  }
  // The constructor is private, so make_shared could not call it.
  return std::shared_ptr<Watcher>(new Watcher(fd, wake[0], wake[1]));
}

Error Watcher::Add(const std::string& pathIn) {
  const std::string path = pathIn.empty() ? "." : pathIn;
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("watcher already closed");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError(errno);
  std::string folder = path;
  std::string only;
  if (!S_ISDIR(st.st_mode)) {
    // "/talks/deck.pptx" gives folder "/talks" and entry "deck.pptx"; "/deck.pptx" gives "/", and
    // a bare "deck.pptx" gives ".".
    const auto slash = path.find_last_of('/');
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    only = path.substr(slash == std::string::npos ? 0 : slash + 1);
  }
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) return SystemError(errno);
  wd_ = wd;
  prefix_ = folder;
  only_ = only;
  return {};
}

Item Watcher::Next() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Tested before the buffer, so records still pending at Close are dropped.
      if (closed_) return {};
      while (!pending_.empty()) {
        inotify_event ev;
        // Copied out because the string's bytes need not be aligned for the struct. inotify reads
        // return whole records, so a full header is there.
        std::memcpy(&ev, pending_.data(), sizeof ev);
        const std::size_t size = sizeof ev + ev.len;
        std::string name = ev.len ? std::string(pending_.c_str() + sizeof ev) : std::string();
        pending_.erase(0, size);
        if (ev.mask & IN_Q_OVERFLOW) return {Item::Kind::Error, {}, Error::New("fsnotify: queue or buffer overflow")};
        // The kernel sends this once a watch is gone; it carries no change to report.
        if (ev.mask & IN_IGNORED) continue;
        Event out;
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // The folder itself went: so did a watched file inside it.
          out.name = only_.empty() ? prefix_ : Join(prefix_, only_);
          out.ops = (ev.mask & IN_DELETE_SELF) ? Remove : Rename;
          return {Item::Kind::Event, out, {}};
        }
        name = name.c_str();  // the kernel pads names with NULs
        // The folder watch also reports the file's neighbours.
        if (!only_.empty() && name != only_) continue;
        out.name = Join(prefix_, name);
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) out.ops |= Create;
        if (ev.mask & IN_MODIFY) out.ops |= Write;
        if (ev.mask & IN_DELETE) out.ops |= Remove;
        if (ev.mask & IN_MOVED_FROM) out.ops |= Rename;
        if (ev.mask & IN_ATTRIB) out.ops |= Chmod;
        if (out.ops) return {Item::Kind::Event, out, {}};
      }
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return {Item::Kind::Error, {}, SystemError(errno)};
    }
    // The wake byte is not read back, so the pipe stays readable and later calls end too.
    if (fds[1].revents) return {};
    char buf[8192] __attribute__((aligned(__alignof__(inotify_event))));
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      // Another Next may have drained the queue after poll returned; the descriptor is
      // non-blocking, so this just goes round again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return {Item::Kind::Error, {}, SystemError(errno)};
    }
    std::lock_guard lock(mu_);
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

Error Watcher::Close() {
  std::lock_guard lock(mu_);
  // A repeated Close is harmless. The descriptors stay open until the destructor, since a Next may
  // still be polling them.
  if (closed_) return {};
  closed_ = true;
  if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
  const char c = 1;
  if (::write(wakeWrite_, &c, 1) < 0) return SystemError(errno);
  return {};
}

}  // namespace mirro::watcher
