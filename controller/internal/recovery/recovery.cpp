/*
 * Catches exceptions at two borders, repository calls and background threads, and turns them into
 * logged errors. Guard wraps each repository operation and hands the caller an error in that
 * operation's own result type. SafeStart wraps a thread's whole body and, for a critical task,
 * ends the process through Exit so that registered hooks still run. Both take the text and the
 * stack from the same two helpers while still inside the catch block.
 */
#include "internal/recovery/recovery.hpp"

#include "internal/recovery/exit.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace mirro::recovery {

// Lists at most 64 frames, starting from this call. Used in a handler, it shows the path to the
// handler, because the frames below it are already unwound.
std::string CurrentStack() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // All the texts live in one allocated block, so a single free releases them. On failure the
  // pointer is null: each frame becomes a question mark, and freeing null does nothing.
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

// Rethrows the current exception to learn its type, so it may be called only while one is being
// handled; otherwise the bare throw ends the process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const auto* type = abi::__cxa_current_exception_type();
    return type ? std::string("exception of type ") + type->name() : "unknown exception";
  }
}

RepositoryDecorator::RepositoryDecorator(std::shared_ptr<repository::PPTRepository> base, const log::LoggerPtr& logger)
    : base_(std::move(base)),
      logger_(logger->With({"component", "repository-recovery", "repository", "PowerPointRepository"})),
      name_("PowerPointRepository") {}

// An exception leaving an operation becomes that operation's empty result
// with an error that wraps nothing.
template <class F>
auto RepositoryDecorator::Guard(const char* operation, F&& call) -> decltype(call()) {
  // The error built in the handler converts to whatever type the operation returns, which lets one
  // template serve all six.
  try {
    return call();
  } catch (...) {
    const std::string what = CurrentExceptionText();
    logger_->Error(Errorf("repository panic in %s.%s: %v", name_, operation, what),
                   "repository operation panic recovered", {"operation", operation, "stack", CurrentStack()});
    return Errorf("%s failed due to panic: %v", operation, what);
  }
}

Error RepositoryDecorator::CloseSlideShow() {
  return Guard("CloseSlideShow", [&] { return base_->CloseSlideShow(); });
}
repository::ViewResult RepositoryDecorator::GetMetadata() {
  return Guard("GetMetadata", [&] { return base_->GetMetadata(); });
}
repository::ViewResult RepositoryDecorator::GoToNextSlideWithMetadata() {
  return Guard("GoToNextSlideWithMetadata", [&] { return base_->GoToNextSlideWithMetadata(); });
}
repository::ViewResult RepositoryDecorator::GoToPreviousSlideWithMetadata() {
  return Guard("GoToPreviousSlideWithMetadata", [&] { return base_->GoToPreviousSlideWithMetadata(); });
}
Result<bool> RepositoryDecorator::IsPptInstalled() {
  return Guard("IsPptInstalled", [&] { return base_->IsPptInstalled(); });
}
Error RepositoryDecorator::OpenSlideShow() {
  return Guard("OpenSlideShow", [&] { return base_->OpenSlideShow(); });
}

// The thread is detached and cannot be joined, so it owns copies of all it uses. A task that fails
// without being critical is not started again.
void SafeStart(const log::LoggerPtr& logger, std::string name, bool critical, std::function<void()> fn) {
  std::thread([logger, name = std::move(name), critical, fn = std::move(fn)] {
    // An exception leaving a thread's function would terminate the whole process, hence the catch
    // around everything.
    try {
      fn();
    } catch (...) {
      const std::string what = CurrentExceptionText();
      const Error err = Errorf("task %s failed: %s", name, what);
      if (critical) logger->Error(err, "critical task failed, the process is exiting");
      else logger->Error(err, "recovered from a failed task");
      logger->Error(Errorf("stack trace: %s", CurrentStack()), "panic stack trace");
      // Comes last, since Exit does not return and both log lines must be written first.
      if (critical) recovery::Exit(1);
    }
  }).detach();
}

}  // namespace mirro::recovery
