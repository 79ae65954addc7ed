#pragma once
// Watches one path for changes through the kernel's file notifications. A
// folder reports the changes of its entries; a file reports its own
// changes, and is followed through its folder so that a save that writes a
// new file and renames it over the old one is seen as what it is.

#include <memory>
#include <mutex>
#include <string>

#include "internal/errors/error.hpp"
#include "internal/errors/result.hpp"

namespace mirro::watcher {

enum Op : unsigned { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };

struct Event {
  std::string name;  // the path concerned
  unsigned ops = 0;
  bool Has(Op op) const { return (ops & op) != 0; }
};

struct Item {
  enum class Kind { Event, Error, Closed } kind = Kind::Closed;
  watcher::Event event;
  mirro::Error err;
};

class Watcher {
 public:
  static Result<std::shared_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // An empty path means the working folder.
  Error Add(const std::string& path);
  // Blocks until an event, an error, or Close.
  Item Next();
  // Ends every Next, now and later, with Closed.
  Error Close();

 private:
  Watcher(int inotifyFd, int wakeRead, int wakeWrite);

  int fd_;
  int wakeRead_;
  int wakeWrite_;
  std::mutex mu_;
  bool closed_ = false;
  int wd_ = -1;
  std::string prefix_;   // folder the entry names are joined to
  std::string only_;     // when watching a file: its entry name
  std::string pending_;  // events read but not yet handed out
};

}  // namespace mirro::watcher
