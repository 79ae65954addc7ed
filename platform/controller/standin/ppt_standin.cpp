/*
 * Plays a slide-show application's automation server and the desktop's window list on top of one
 * JSON state file, whose path comes from the environment. A server or window call runs its work in
 * Transact, which locks the file, reads it, changes it and writes it back, so several processes
 * can share one session. An Object carries just a path, a kind, an instance number and a
 * presentation id, and looks up the rest on each call. A client therefore starts at
 * GetActiveObject or CreateInstance and walks down from the application object. Scripts steer
 * faults through the "fail", "panic", "delayMs" and "lag" entries, and tests use the functions at
 * the end to set the state and read the call log.
 */
#include "ppt_standin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirro::standin {
namespace {

using nlohmann::json;
using platform::AutomationFailure;
using platform::InvokeKind;
using platform::InvokeResult;
using platform::ObjectRef;
using platform::Variant;

// Counts references, not objects: the Object constructor and AddRef add one, Release takes one
// away. It returns to zero once every reference has been given back.
std::atomic<long> g_live{0};
// flock already serialises processes; this makes the exclusion visible to
// thread checkers inside one process.
std::mutex g_fileMutex;

// Read afresh on each call, so a change of the variable takes effect at once. Unset gives an empty
// string, which callers treat as no application and no windows.
std::string StatePath() {
  const char* p = std::getenv(kStateEnv);
  return p ? std::string(p) : std::string();
}

// Adds just the keys that are absent, so a script may write a partial state. Later code depends on
// this: WindowInUse, for example, looks up "windows" in a const json, where the key must exist.
void Defaults(json& s) {
  auto def = [&](const char* k, json v) {
    if (!s.contains(k)) s[k] = std::move(v);
  };
  def("installed", true);
  def("running", false);
  def("instance", 0);
  def("language", "en");
  def("visible", false);
  def("presentations", json::array());
  def("windows", json::array());
  def("nextId", 1);
  def("nextWindow", 1000);
  def("fail", json::object());
  def("panic", json::object());
  def("delayMs", json::object());
  def("lag", 0);
}

// The call log sits beside the state file, one line per call, so logging
// stays cheap however long a session runs.
thread_local std::string t_logPath;
// Relies on Transact having set t_logPath on this thread and still holding the lock, which keeps
// lines from different callers in order. A log that cannot be opened is skipped and the call
// itself goes on.
void LogCall(const json&, const std::string& entry) {
  if (t_logPath.empty()) return;
  const int fd = ::open(t_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = entry + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// The state is replaced whole: written to a temporary file and renamed over
// the old one, so a process killed mid-call leaves the previous state, never
// a half-written one. The lock therefore lives on a file of its own, which
// the rename does not replace.
class FileLock {
 public:
  // Takes the mutex first, then the file lock. The mutex is not recursive, so code that runs under
  // a FileLock must not create another one on the same thread. If the open fails, the exception
  // unwinds guard_ and frees the mutex.
  explicit FileLock(const std::string& path) : guard_(g_fileMutex), path_(path) {
    const std::string lockPath = path + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("stand-in: cannot open lock file " + lockPath);
    ::flock(fd_, LOCK_EX);
  }
  // This body runs before guard_ is destroyed, so the file lock is dropped first and the mutex
  // last, the reverse of how they were taken.
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // No file yet is a fresh start; a file that is empty or unreadable is not,
  // since taking it for one would silently drop every open presentation.
  json Read() {
    json s = json::object();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) Broken(std::string("cannot be read: ") + std::strerror(errno));
    if (fd >= 0) {
      std::string text;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      // Saved before close, which may overwrite errno.
      const int readErr = errno;
      ::close(fd);
      if (n < 0) Broken(std::string("cannot be read: ") + std::strerror(readErr));
      if (text.find_first_not_of(" \t\r\n") == std::string::npos) Broken("is empty");
      // With exceptions turned off, a syntax error yields a discarded value. That is not an object
      // either, so the next check catches both bad syntax and valid JSON of another type.
      s = json::parse(text, nullptr, false);
      if (!s.is_object()) Broken("does not hold a JSON object");
    }
    Defaults(s);
    return s;
  }
  // Serialising comes first: dump throws on text that is not valid UTF-8, and at that point
  // neither file has been touched. The fixed temporary name works because the lock admits one
  // writer at a time; O_TRUNC clears what a killed process may have left there.
  void Write(const json& s) {
    const std::string text = s.dump();
    const std::string tmp = path_ + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("stand-in: cannot write " + tmp);
    // A short write counts as a failure, so a truncated temporary file never reaches the rename.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), path_.c_str()) != 0) throw std::runtime_error("stand-in: write failed");
  }

 private:
  [[noreturn]] void Broken(const std::string& what) const {
    throw std::runtime_error("stand-in: state file " + path_ + " " + what);
  }

  // Must stay the first member: members are built in declaration order and destroyed in reverse,
  // so the mutex covers the whole life of the others.
  std::lock_guard<std::mutex> guard_;
  std::string path_;
  int fd_ = -1;
};

// Runs fn on the state as one unit. If fn throws, Write is skipped and the file keeps its former
// content, though log lines already appended remain. A successful call writes even when fn changed
// nothing, so the first one creates the state file. fn must not start another transaction, since
// the lock is already held.
template <class F>
auto Transact(const std::string& path, F&& fn) {
  FileLock lock(path);
  t_logPath = path + ".calls";
  json s = lock.Read();
  // A void result cannot be stored in a variable, so that case needs a branch of its own.
  if constexpr (std::is_void_v<decltype(fn(s))>) {
    fn(s);
    lock.Write(s);
  } else {
    auto r = fn(s);
    lock.Write(s);
    return r;
  }
}

// The pointer leads into the array inside s, so adding or erasing presentations makes it invalid.
// Null means the presentation has been closed or never existed.
json* FindPresentation(json& s, int id) {
  for (auto& p : s["presentations"])
    if (p["id"] == id) return &p;
  return nullptr;
}

// Accepts both separators, so "C:\decks\a.pptx" and "/decks/a.pptx" both give "a.pptx".
std::string BaseName(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// A deck names its slide count in a line "slides=N"; anything but a
// positive number there leaves the default.
int SlidesInFile(const std::string& path) {
  constexpr int kDefaultSlides = 10;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The first line with this prefix decides; later ones are not looked at.
    if (line.rfind("slides=", 0) != 0) continue;
    int n = 0;
    const char* first = line.data() + 7;
    const char* last = line.data() + line.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    // The number must fill the rest of the line. "slides=12" gives 12, while "slides=12x",
    // "slides=0" or a value too large for an int gives 10.
    return ec == std::errc() && end == last && n > 0 ? n : kDefaultSlides;
  }
  return kDefaultSlides;
}

// Lies above kInsertAtBottom, which is 1, so a handle from AddWindow cannot be mistaken for that
// special value.
constexpr platform::WindowHandle kFirstWindow = 1000;

bool WindowInUse(const json& s, platform::WindowHandle hwnd) {
  for (const auto& w : s["windows"])
    if (w["hwnd"].get<platform::WindowHandle>() == hwnd) return true;
  return false;
}

// Handles count up from 1000 and start again there once they run out, as
// the desktop reuses the numbers of closed windows; one still in use is
// skipped.
platform::WindowHandle AddWindow(json& s, const std::string& title, int presId, const std::string& kind) {
  using Handle = platform::WindowHandle;
  // Gives 1005 for 1004, and 1000 both for the largest handle and for anything below 1000.
  const auto advance = [](Handle h) {
    return h < kFirstWindow || h == std::numeric_limits<Handle>::max() ? kFirstWindow : h + 1;
  };
  const json& next = s["nextWindow"];
  // Parsed non-negative numbers are stored as unsigned, but the 1000 that Defaults puts in is a
  // signed integer, so both forms must pass. A negative number, a fraction or a string falls back
  // to kFirstWindow.
  const bool usable = next.is_number_unsigned() || (next.is_number_integer() && next.get<std::int64_t>() >= 0);
  Handle hwnd = usable ? std::max(next.get<Handle>(), kFirstWindow) : kFirstWindow;
  while (WindowInUse(s, hwnd)) hwnd = advance(hwnd);
  // With "nextWindow" at 1000 and windows 1000 and 1001 open, the loop stops at 1002 and 1003 is
  // stored here.
  s["nextWindow"] = advance(hwnd);
  // New windows come up on top of the z-order, which is enumeration order.
  s["windows"].insert(s["windows"].begin(),
                      json{{"hwnd", hwnd}, {"title", title}, {"state", "normal"}, {"pres", presId}, {"kind", kind}});
  return hwnd;
}

// An empty kind matches every window of the presentation. Entries without "pres" count as -1 and
// so belong to no presentation. erase returns the following element, hence the step forward in the
// other branch only.
void RemoveWindows(json& s, int presId, const std::string& kind) {
  auto& w = s["windows"];
  for (auto it = w.begin(); it != w.end();)
    if (it->value("pres", -1) == presId && (kind.empty() || (*it)["kind"] == kind)) it = w.erase(it);
    else ++it;
}

// Any language other than "fr" gets the English title.
std::string ShowTitle(const json& s, const std::string& name) {
  return s["language"] == "fr" ? "Diaporama PowerPoint - [" + name + "]" : "PowerPoint Slide Show - [" + name + "]";
}

std::string NoShowDescription(const json& s) {
  return s["language"] == "fr" ? "Presentation.SlideShowWindow : Demande non valide. Il n'y a actuellement aucun "
                                 "affichage de diaporama pour cette présentation."
                               : "Presentation.SlideShowWindow : Invalid request. There is currently no slide show "
                                 "view for this presentation.";
}

// Result codes are 32-bit; scripts may write them signed or as the unsigned
// hexadecimal value reads.
std::int32_t ResultCode(const json& value) { return static_cast<std::int32_t>(value.get<std::int64_t>()); }

// Automation strings are UTF-16: text that is not UTF-8 reaches the server
// with its ill-formed bytes replaced.
std::string AutomationString(const std::string& text) {
  // dump swaps ill-formed bytes for the replacement character and parse turns the result back into
  // plain text. Open stores the path and name in the state, and FileLock::Write would throw on
  // them without this step.
  return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Sets a description, which marks the error as coming from the server. AutomationFailure::Text
// then shows it in brackets after the message.
AutomationFailure ServerException(std::string description) {
  return {kExceptionOccurred, "Exception occurred.", std::move(description)};
}

enum class Kind { Application, Presentations, Presentation, SlideShowSettings, Slides, SlideShowWindow, SlideShowView };

// These names are part of the script format: Invoke joins them with the member into keys such as
// "Presentations.Open", which "fail", "panic" and "delayMs" are searched for. Renaming one would
// detach existing scripts from it.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::Application: return "Application";
    case Kind::Presentations: return "Presentations";
    case Kind::Presentation: return "Presentation";
    case Kind::SlideShowSettings: return "SlideShowSettings";
    case Kind::Slides: return "Slides";
    case Kind::SlideShowWindow: return "SlideShowWindow";
    case Kind::SlideShowView: return "SlideShowView";
  }
  return "?";
}

// Can outlive what it stands for. Invoke compares the instance number and Run looks up the
// presentation id, so a stale object answers with a failure. The application and presentations
// objects carry id 0, which they do not use.
class Object final : public platform::AutomationObject {
 public:
  // Counts the reference that refs_ starts with, which Make hands to its caller.
  Object(std::string path, Kind kind, int instance, int presId)
      : path_(std::move(path)), kind_(kind), instance_(instance), presId_(presId) {
    g_live.fetch_add(1);
  }
  std::uint32_t AddRef() override {
    g_live.fetch_add(1);
    return refs_.fetch_add(1) + 1;
  }
  // The count is kept in a local because the object may be gone by the time it is returned.
  std::uint32_t Release() override {
    g_live.fetch_sub(1);
    const auto left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  // On success this is a second reference to the same object, so the caller has two to release.
  // The mere presence of "QueryDispatch" under "fail" refuses the call, whatever its value and for
  // every kind of object.
  ObjectRef QueryDispatch(AutomationFailure* failure) override {
    const bool refused = Transact(path_, [&](json& s) {
      LogCall(s, "query dispatch");
      return s["fail"].contains("QueryDispatch");
    });
    if (refused) {
      if (failure) *failure = {static_cast<std::int32_t>(0x80004002), "No such interface supported", std::nullopt};
      return {};
    }
    AddRef();
    return ObjectRef::Adopt(this);
  }
  InvokeResult Invoke(std::string_view member, InvokeKind kind, std::span<const Variant> args) override;

  // Adopt takes over the initial reference; an extra AddRef here would keep the object alive for
  // ever.
  static ObjectRef Make(const std::string& path, Kind kind, int instance, int presId) {
    return ObjectRef::Adopt(new Object(path, kind, instance, presId));
  }

 private:
  InvokeResult Run(json& s, const std::string& member, InvokeKind kind, std::span<const Variant> args);
  // The child inherits the instance number and presentation id, so it goes stale together with its
  // parent.
  ObjectRef Child(Kind k) const { return Make(path_, k, instance_, presId_); }

  std::string path_;
  Kind kind_;
  int instance_;
  int presId_;
  std::atomic<std::uint32_t> refs_{1};
};

// Builds the log line that ReadCalls returns, such as "put SlideShowSettings.ShowType=1".
// Arguments that are not strings are printed through AsInt, so a true Boolean appears as -1.
std::string Describe(const std::string& key, InvokeKind kind, std::span<const Variant> args) {
  std::string argText;
  for (const auto& a : args) {
    if (!argText.empty()) argText += ",";
    argText += a.type() == platform::VarType::String ? a.AsString() : std::to_string(a.AsInt());
  }
  switch (kind) {
    case InvokeKind::PropertyGet: return "get " + key;
    case InvokeKind::PropertyPut: return "put " + key + "=" + argText;
    case InvokeKind::Method: return "call " + key + "(" + argText + ")";
  }
  return key;
}

InvokeResult Fail(AutomationFailure f) {
  InvokeResult r;
  r.failure = std::move(f);
  return r;
}
InvokeResult Value(Variant v) {
  InvokeResult r;
  r.value = std::move(v);
  return r;
}

// Settles a call in one transaction, or two when the member has a delay. The order of checks is
// delay, log, running instance, panic, scripted failure, and last the real work in Run.
InvokeResult Object::Invoke(std::string_view memberView, InvokeKind kind, std::span<const Variant> args) {
  const std::string member(memberView);
  const std::string key = std::string(KindName(kind_)) + "." + member;
  std::string panicText;
  int delay = 0;
  bool slept = false;
  auto attempt = [&](json& s) -> InvokeResult {
    // Leaves before logging, so a delayed call is logged and carried out once, on the second pass.
    // slept stops that pass from asking for the delay again.
    if (!slept && (delay = s["delayMs"].value(key, 0)) > 0) return {};
    LogCall(s, Describe(key, kind, args));
    // An object from instance 1 stays dead after the application has quit and come back as
    // instance 2. The call has been logged by then, so attempts on a dead server show up too.
    if (!s["running"].get<bool>() || s["instance"].get<int>() != instance_)
      return Fail({kRpcUnavailable, "The RPC server is unavailable.", std::nullopt});
    // Only notes the text; the exception is thrown after the transaction has ended and the lock is
    // free.
    if (s["panic"].contains(key)) {
      panicText = s["panic"][key].get<std::string>();
      return {};
    }
    // With "skip" at 2, the first two calls count it down to 0 and go on to Run, and the third
    // fails.
    if (s["fail"].contains(key) && s["fail"][key].is_object() && s["fail"][key].value("skip", 0) > 0) {
      // Lets a script fail a member only from its n-th call on.
      s["fail"][key]["skip"] = s["fail"][key]["skip"].get<int>() - 1;
    } else if (s["fail"].contains(key)) {
      // A plain string is taken as the description of a server exception. An object can set code,
      // message and description one by one, and without a description the failure carries none.
      json& f = s["fail"][key];
      AutomationFailure failure =
          f.is_string()
              ? ServerException(f.get<std::string>())
              : AutomationFailure{
                    f.value("code", kExceptionOccurred), f.value("message", std::string("Exception occurred.")),
                    f.contains("description") ? std::optional<std::string>(f["description"].get<std::string>())
                                              : std::nullopt};
      // With "times" at 2, the first call stores 1 and the second erases the entry, so the third
      // succeeds. Without "times" the failure is permanent. The failure is built beforehand
      // because erasing destroys what f refers to.
      if (f.is_object() && f.contains("times")) {
        const int left = f["times"].get<int>() - 1;
        if (left <= 0) s["fail"].erase(key);
        else f["times"] = left;
      }
      return Fail(std::move(failure));
    }
    return Run(s, member, kind, args);
  };
  InvokeResult result = Transact(path_, attempt);
  if (delay > 0) {
    // Slow members keep the state unlocked while they take their time.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    slept = true;
    // Everything is checked again, since another process may have quit the application during the
    // sleep.
    result = Transact(path_, attempt);
  }
  if (!panicText.empty()) throw std::runtime_error(panicText);
  return result;
}

// Runs with the state locked, so it may create objects but must not call their Invoke or
// QueryDispatch. The checks narrow step by step: application and presentations first, then kinds
// that need an open presentation, then those that need a running show. Member and call kind must
// both match, so reading a method gives "Unknown name".
InvokeResult Object::Run(json& s, const std::string& member, InvokeKind kind, std::span<const Variant> args) {
  const auto unknown = [&] { return Fail({static_cast<std::int32_t>(0x80020006), "Unknown name.", std::nullopt}); };
  const bool get = kind == InvokeKind::PropertyGet;
  const bool put = kind == InvokeKind::PropertyPut;
  const bool call = kind == InvokeKind::Method;
  // A missing argument counts as 0, and so does a string, whose integer part is never set.
  const auto argInt = [&](size_t i) { return i < args.size() ? static_cast<int>(args[i].AsInt()) : 0; };

  if (kind_ == Kind::Application) {
    if (get && member == "Presentations") return Value(Variant::Obj(Child(Kind::Presentations)));
    if (put && member == "Visible") {
      s["visible"] = argInt(0) != 0;
      return {};
    }
    if (get && member == "Visible") return Value(Variant::Int(s["visible"].get<bool>() ? -1 : 0));
    // The instance number stays as it is; the next start raises it, which keeps objects from
    // before the quit invalid.
    if (call && member == "Quit") {
      s["running"] = false;
      for (auto& p : s["presentations"]) RemoveWindows(s, p["id"].get<int>(), "");
      s["presentations"] = json::array();
      return {};
    }
    return unknown();
  }
  if (kind_ == Kind::Presentations) {
    auto& list = s["presentations"];
    if (get && member == "Count") return Value(Variant::Int(static_cast<int>(list.size())));
    if (call && member == "Item") {
      const int i = argInt(0);
      // Positions start at 1: with two presentations open, 1 and 2 are accepted and 0 and 3 fail.
      if (i < 1 || i > static_cast<int>(list.size()))
        return Fail(ServerException("Presentations.Item : Integer out of range."));
      return Value(Variant::Obj(Make(path_, Kind::Presentation, instance_, list[i - 1]["id"].get<int>())));
    }
    if (call && member == "Open") {
      const std::string file = args.empty() ? std::string() : AutomationString(args[0].AsString());
      std::error_code ec;
      // The error_code form returns false for a missing or unreachable file instead of throwing. A
      // call without arguments ends here too, with an empty path.
      if (!std::filesystem::is_regular_file(file, ec))
        return Fail(ServerException("Presentations.Open : PowerPoint couldn't open the file."));
      // Ids count up and are not handed out again after a close, so an old object cannot land on a
      // newer presentation.
      const int id = s["nextId"].get<int>();
      s["nextId"] = id + 1;
      const std::string name = BaseName(file);
      // A null "show" means no slide show is running, and "saved" counts the calls to Save.
      // "EndingSlide" has no effect while "RangeType" is 1, because the whole deck is then shown.
      list.push_back(
          json{{"id", id},
               {"path", file},
               {"name", name},
               {"slides", SlidesInFile(file)},
               {"settings",
                {{"ShowType", 1}, {"RangeType", 1}, {"AdvanceMode", 2}, {"StartingSlide", 1}, {"EndingSlide", 1}}},
               {"show", nullptr},
               {"saved", 0}});
      AddWindow(s, name + " - PowerPoint", id, "editor");
      return Value(Variant::Obj(Make(path_, Kind::Presentation, instance_, id)));
    }
    return unknown();
  }

  json* pres = FindPresentation(s, presId_);
  if (!pres) return Fail(ServerException(std::string(KindName(kind_)) + "." + member + " : Object does not exist."));
  // A reference into the state, so assigning to it in Run and Exit below starts or ends the show.
  json& show = (*pres)["show"];

  if (kind_ == Kind::Presentation) {
    if (get && member == "Name") return Value(Variant::Str((*pres)["name"].get<std::string>()));
    if (get && member == "SlideShowSettings") return Value(Variant::Obj(Child(Kind::SlideShowSettings)));
    if (get && member == "Slides") return Value(Variant::Obj(Child(Kind::Slides)));
    if (get && member == "SlideShowWindow") {
      if (show.is_null()) return Fail(ServerException(NoShowDescription(s)));
      return Value(Variant::Obj(Child(Kind::SlideShowWindow)));
    }
    if (call && member == "Save") {
      (*pres)["saved"] = (*pres)["saved"].get<int>() + 1;
      return {};
    }
    if (call && member == "Close") {
      // The empty kind takes the editor window and a show window alike.
      RemoveWindows(s, presId_, "");
      auto& list = s["presentations"];
      for (auto it = list.begin(); it != list.end(); ++it)
        if ((*it)["id"] == presId_) {
          // pres and show point into the erased element or may now name a shifted one, so neither
          // may be used after this; the loop stops because its iterator is invalid as well.
          list.erase(it);
          break;
        }
      return {};
    }
    return unknown();
  }
  if (kind_ == Kind::SlideShowSettings) {
    json& set = (*pres)["settings"];
    // The starting and ending slides can be read but not set: writing them ends in "Unknown name".
    if ((get || put) && (member == "ShowType" || member == "RangeType" || member == "AdvanceMode" ||
                         (get && (member == "StartingSlide" || member == "EndingSlide")))) {
      if (put) {
        set[member] = argInt(0);
        return {};
      }
      return Value(Variant::Int(set[member].get<int>()));
    }
    if (call && member == "Run") {
      // Running again while a show is on replaces its window, so the presentation keeps a single
      // show window, and the position goes back to the starting slide.
      RemoveWindows(s, presId_, "show");
      show = json{{"position", set["StartingSlide"].get<int>()}, {"state", 1}, {"active", -1}, {"lagLeft", 0}};
      AddWindow(s, ShowTitle(s, (*pres)["name"].get<std::string>()), presId_, "show");
      return Value(Variant::Obj(Child(Kind::SlideShowWindow)));
    }
    return unknown();
  }
  if (kind_ == Kind::Slides) {
    if (get && member == "Count") return Value(Variant::Int((*pres)["slides"].get<int>()));
    return unknown();
  }
  // Covers both the show window and its view: references kept from before Exit get this failure
  // until a new show runs.
  if (show.is_null())
    return Fail(ServerException(std::string(KindName(kind_)) + "." + member + " : Object does not exist."));
  if (kind_ == Kind::SlideShowWindow) {
    if (get && member == "View") return Value(Variant::Obj(Child(Kind::SlideShowView)));
    if (get && member == "Active") return Value(Variant::Int(show["active"].get<int>()));
    return unknown();
  }
  // SlideShowView
  const json& set = (*pres)["settings"];
  // The last slide of the show: the deck's slide count for "RangeType" 1, otherwise the
  // "EndingSlide" setting.
  const int end = set["RangeType"] == 1 ? (*pres)["slides"].get<int>() : set["EndingSlide"].get<int>();
  if (get && member == "CurrentShowPosition") {
    // Imitates a view that is slow to report its position. With "lag" at 2, the two reads after a
    // Next or Previous return 0 and the third returns the real position.
    if (show["lagLeft"].get<int>() > 0) {
      show["lagLeft"] = show["lagLeft"].get<int>() - 1;
      return Value(Variant::Int(0));
    }
    return Value(Variant::Int(show["position"].get<int>()));
  }
  if (get && member == "State") return Value(Variant::Int(show["state"].get<int>()));
  if (call && (member == "Next" || member == "Previous")) {
    int pos = show["position"].get<int>();
    // The position may go one past the end. In a show of 10 slides, Next on 10 gives 11 and state
    // 5, further calls stay at 11, and Previous returns to 10 and state 1. Previous never goes
    // below 1.
    if (member == "Next") pos = std::min(pos + 1, end + 1);
    else pos = pos > 1 ? pos - 1 : 1;
    show["position"] = pos;
    show["state"] = pos > end ? 5 : 1;
    show["lagLeft"] = s["lag"].get<int>();
    return {};
  }
  if (call && member == "Exit") {
    RemoveWindows(s, presId_, "show");
    show = nullptr;
    return {};
  }
  return unknown();
}

class Runtime final : public platform::AutomationRuntime {
 public:
  // A scripted code is returned before done is set, so once the script entry is gone the same
  // thread can still get its first 0. done belongs to the thread, not to this Runtime, so a second
  // Runtime on that thread gets 1.
  std::int32_t InitializeThread() override {
    thread_local bool done = false;
    const std::string path = StatePath();
    if (!path.empty()) {
      const auto forced = Transact(path, [](json& s) {
        return s["fail"].contains("InitializeThread") ? ResultCode(s["fail"]["InitializeThread"]) : 0;
      });
      if (forced != 0) return forced;
    }
    if (done) return 1;
    done = true;
    return 0;
  }
  // Answers for any program id. A session that is not running gives -1 inside the transaction,
  // which becomes an empty reference, and no "attach" line is logged.
  ObjectRef GetActiveObject(std::string_view) override {
    const std::string path = StatePath();
    if (path.empty()) return {};
    const int instance = Transact(path, [](json& s) {
      if (!s["installed"].get<bool>() || !s["running"].get<bool>()) return -1;
      LogCall(s, "attach");
      return s["instance"].get<int>();
    });
    return instance < 0 ? ObjectRef() : Object::Make(path, Kind::Application, instance, 0);
  }
  // Refusals are checked in order: not installed, then a scripted code. Either one returns before
  // the "start" line is logged and leaves the running state alone.
  ObjectRef CreateInstance(std::string_view, AutomationFailure* failure) override {
    const std::string path = StatePath();
    const AutomationFailure notRegistered{kClassNotRegistered, "Class not registered", std::nullopt};
    if (path.empty()) {
      if (failure) *failure = notRegistered;
      return {};
    }
    std::optional<AutomationFailure> refused;
    const int instance = Transact(path, [&](json& s) {
      if (!s["installed"].get<bool>()) {
        refused = notRegistered;
        return -1;
      }
      if (s["fail"].contains("CreateInstance")) {
        const std::int32_t code = ResultCode(s["fail"]["CreateInstance"]);
        refused = AutomationFailure{code, MessageForCode(code), std::nullopt};
        return -1;
      }
      LogCall(s, "start");
      // The application runs once per session: creating it while it runs
      // hands out the running one, whose objects others still hold.
      if (!s["running"].get<bool>()) {
        s["running"] = true;
        s["visible"] = false;
        // The new number is what makes Invoke reject objects left over from an earlier run.
        s["instance"] = s["instance"].get<int>() + 1;
      }
      return s["instance"].get<int>();
    });
    if (refused) {
      if (failure) *failure = *refused;
      return {};
    }
    return Object::Make(path, Kind::Application, instance, 0);
  }
  std::string MessageForCode(std::int32_t code) override {
    switch (code) {
      case kRpcUnavailable: return "The RPC server is unavailable.";
      case kClassNotRegistered: return "Class not registered";
      case kExceptionOccurred: return "Exception occurred.";
      default: return "Unspecified error";
    }
  }
};

// One value per thread, shared by all Windows objects on it. Change is the only place that sets
// it.
thread_local std::uint32_t t_lastError = 0;

class Windows final : public platform::WindowSystem {
 public:
  void EnumWindows(platform::EnumWindowsProc proc, void* context) override {
    const std::string path = StatePath();
    if (path.empty()) return;
    // Handles are copied out first and the callback runs without the lock, so it may call back
    // into this class, for instance to read a title. A window can disappear in between, and such
    // calls then return 0.
    std::vector<platform::WindowHandle> handles;
    Transact(path, [&](json& s) {
      for (const auto& w : s["windows"]) handles.push_back(w["hwnd"].get<platform::WindowHandle>());
    });
    for (auto h : handles)
      if (!proc(h, context)) break;
  }
  int GetWindowTextLength(platform::WindowHandle window) override {
    const auto title = Title(window);
    return title ? static_cast<int>(title->size()) : 0;
  }
  int GetWindowText(platform::WindowHandle window, char16_t* buffer, int capacity) override {
    const auto title = Title(window);
    if (!title || capacity <= 0) return 0;
    // Leaves room for the terminating zero: a capacity of 11 copies at most 10 units.
    const int n = std::min<int>(static_cast<int>(title->size()), capacity - 1);
    std::copy_n(title->begin(), n, buffer);
    buffer[n] = 0;
    return n;
  }
  int ShowWindow(platform::WindowHandle window, int command) override {
    return Change(
        window,
        [&](json& w) {
          // Taken before the state changes, as the result tells what the window was. A 0 may mean
          // hidden or not found; the last error is 0 only for a window that was found.
          const bool wasVisible = w["state"] != "hidden";
          if (command == platform::kShowMinimized) w["state"] = "minimized";
          return wasVisible ? 1 : 0;
        },
        "show");
  }
  // Position, size and flags are ignored. Any other insertAfter value succeeds without changing
  // the order.
  int SetWindowPos(platform::WindowHandle window, platform::WindowHandle insertAfter, int, int, int, int,
                   unsigned) override {
    return Change(
        window, [&](json&) { return insertAfter == platform::kInsertAtBottom ? 2 : 1; }, "pos");
  }
  std::uint32_t GetLastError() override { return t_lastError; }
  std::string MessageForError(std::uint32_t code) override {
    return code == kInvalidWindowHandle ? "Invalid window handle." : "The operation completed successfully.";
  }

 private:
  // An empty optional means an unknown window or no state file path, which is distinct from a
  // window whose title is empty.
  std::optional<std::u16string> Title(platform::WindowHandle window) {
    const std::string path = StatePath();
    if (path.empty()) return std::nullopt;
    return Transact(path, [&](json& s) -> std::optional<std::u16string> {
      for (const auto& w : s["windows"]) {
        if (w["hwnd"].get<platform::WindowHandle>() != window) continue;
        // Titles are stored as UTF-8, or as raw UTF-16 units under "units"
        // so tests can hand over broken surrogates.
        if (w.contains("units")) {
          const auto units = w["units"].get<std::vector<std::uint16_t>>();
          return std::u16string(units.begin(), units.end());
        }
        return Utf16(w["title"].get<std::string>());
      }
      return std::nullopt;
    });
  }
  // result 2 from fn means "move to the bottom of the z-order".
  int Change(platform::WindowHandle window, const std::function<int(json&)>& fn, const char* what) {
    const std::string path = StatePath();
    // Set up front so that every path that finds no window leaves this error behind; only a match
    // clears it.
    t_lastError = kInvalidWindowHandle;
    if (path.empty()) return 0;
    return Transact(path, [&](json& s) {
      auto& list = s["windows"];
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)["hwnd"].get<platform::WindowHandle>() != window) continue;
        int r = fn(*it);
        // Logged before the move below, because erasing the entry invalidates the iterator.
        LogCall(s, std::string("window ") + what + " " + std::to_string(window) +
                       (r == 2                          ? " bottom"
                        : (*it)["state"] == "minimized" ? " minimized"
                                                        : ""));
        if (r == 2) {
          // Copied before the erase destroys it. The front of the list is the top of the z-order,
          // so appending puts the window at the bottom.
          json w = *it;
          list.erase(it);
          list.push_back(std::move(w));
          r = 1;
        }
        t_lastError = 0;
        return r;
      }
      return 0;
    });
  }
  static std::u16string Utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      char32_t cp;
      // The leading byte gives the length of the sequence, and each following byte adds six bits.
      // The bytes C3 A9 give (3 << 6) | 0x29, which is 0xE9.
      int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      i += len;
      // Code points beyond 16 bits become a surrogate pair. For 0x1F600 the remainder is 0xF600,
      // which gives 0xD83D and 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
      } else {
        out.push_back(static_cast<char16_t>(cp));
      }
    }
    return out;
  }
};

}  // namespace

// Runtime objects hold no session data, so several of them, even in different processes, act on
// the same session if they use the same state path.
std::unique_ptr<platform::AutomationRuntime> MakeAutomationRuntime() { return std::make_unique<Runtime>(); }
std::unique_ptr<platform::WindowSystem> MakeWindowSystem() { return std::make_unique<Windows>(); }
long LiveReferences() { return g_live.load(); }

// Does not write back: a missing state file yields the defaults and is not created, while a
// damaged one throws.
nlohmann::json ReadState(const std::string& path) {
  FileLock lock(path);
  return lock.Read();
}
// Never reads the old file, so it also works when the present state is empty or broken. The copy
// is needed to fill in defaults without touching the caller's value.
void WriteState(const std::string& path, const nlohmann::json& state) {
  FileLock lock(path);
  json s = state;
  Defaults(s);
  lock.Write(s);
}
// The read, the change and the write happen under one lock, so no other call slips in between. fn
// must not use the other state functions here, which would take the same lock again.
void UpdateState(const std::string& path, const std::function<void(nlohmann::json&)>& fn) {
  Transact(path, [&](json& s) { fn(s); });
}

// Holding the lock keeps callers from adding lines during the read. A log that does not exist yet
// gives an empty list.
std::vector<std::string> ReadCalls(const std::string& path) {
  FileLock lock(path);
  std::ifstream in(path + ".calls");
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// The temporary stream empties the log and closes it at once. LogCall opens the file anew each
// time, so later entries start from the beginning.
void ClearCalls(const std::string& path) {
  FileLock lock(path);
  std::ofstream(path + ".calls", std::ios::trunc);
}

}  // namespace mirro::standin
