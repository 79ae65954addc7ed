/*
 * Drives PowerPoint through COM automation to open, step through, inspect and close the slide show
 * of one file. Each public operation takes rwMutex_, makes sure an application object is held in
 * pptDispatch_, then walks from the application to the presentation, its show window and its view.
 * Private methods take no lock and rely on the caller's; only attaching or releasing the
 * application needs it exclusively. The presentation and its window are looked up anew on each
 * operation, so only the application reference outlives a call. Failures travel as Error values,
 * with a few fixed ones for states that callers tell apart.
 */
#include "internal/repository/repository.hpp"

#include <thread>

#include "internal/errors/errors.hpp"
#include "internal/winapi/winapi.hpp"

namespace mirro::repository {
namespace {

using platform::AutomationObject;
using platform::InvokeKind;
using platform::ObjectRef;
using platform::Variant;
using platform::VarType;

// Searched for inside error texts by getSlideshowWindowFromPresentation, so the error helpers must
// keep the original text in what they build.
constexpr const char* kNoShowText = "There is currently no slide show view for this presentation";
constexpr std::chrono::milliseconds kRetryPause{50};
// There is no pause before the first attempt, so a full run sleeps 19 times 50 ms, or 950 ms,
// besides the calls themselves.
constexpr int kRetryAttempts = 20;

// All property and method access goes through here, which turns a failed call into an Error and
// moves the result out.
Result<Variant> Call(AutomationObject& obj, std::string_view member, InvokeKind kind,
                     std::span<const Variant> args = {}) {
  auto r = obj.Invoke(member, kind, args);
  if (!r.ok()) return Error::New(r.failure->Text());
  return std::move(r.value);
}

Error Put(AutomationObject& obj, std::string_view member, std::int32_t value) {
  const Variant arg[] = {Variant::Int(value)};
  return Call(obj, member, InvokeKind::PropertyPut, arg).err;
}

// Method whose result the caller has no use for: it is dropped, and with it
// whatever it held.
Error Invoke(AutomationObject& obj, std::string_view member, std::span<const Variant> args = {}) {
  return Call(obj, member, InvokeKind::Method, args).err;
}

Result<Variant> oleGetProperty(AutomationObject& obj, std::string_view property, std::string_view owner) {
  auto r = Call(obj, property, InvokeKind::PropertyGet);
  if (r.err) return Errorf("failed to get %s.%s: %w", owner, property, r.err);
  return r;
}

// A value that is not an object gives an empty reference and no error, so callers must test for
// it. RequireDisp does this for those that cannot go on without the object.
Result<ObjectRef> oleGetPropertyDisp(AutomationObject& obj, std::string_view property, std::string_view owner) {
  auto r = oleGetProperty(obj, property, owner);
  if (r.err) return r.err;
  if (r.value.type() != VarType::Object) return ObjectRef();
  // Takes the object out of the variant, so the caller becomes its holder.
  return r.value.TakeObject();
}

// Reads a property that must hold an object.
Result<ObjectRef> RequireDisp(AutomationObject& obj, std::string_view property, std::string_view owner) {
  auto r = oleGetPropertyDisp(obj, property, owner);
  if (r.err) return r.err;
  if (!r.value) return Errorf("%s.%s is not an automation object", owner, property);
  return r;
}

Result<std::int64_t> ReadInt(AutomationObject& obj, std::string_view property, std::string_view owner) {
  auto r = oleGetProperty(obj, property, owner);
  if (r.err) return r.err;
  return r.value.AsInt();
}

}  // namespace

// Does not touch PowerPoint; attaching waits for the first operation that needs it. A caller may
// supply its own sleep, for instance to run the retries without real delays.
Repository::Repository(std::string pptFilePath, log::LoggerPtr logger, Platform platform)
    : os_("windows"), pptFilePath_(std::move(pptFilePath)), logger_(std::move(logger)), platform_(std::move(platform)) {
  if (!platform_.sleep) platform_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

Repository::~Repository() { Cleanup(); }

// Gives up the reference but does not ask PowerPoint to quit. The repository stays usable, as the
// next operation attaches again.
void Repository::Cleanup() {
  std::unique_lock lock(rwMutex_);
  pptDispatch_.Reset();
}

void Repository::initCOMLibrary() {
  logger_->Debug("check if COM library is already initialized...");
  // Runs once per repository, on whichever thread attaches first; later attaches skip it, even if
  // it failed.
  std::call_once(initOnce_, [this] {
    logger_->Debug("initializing COM library...");
    const auto hr = platform_.automation->InitializeThread();
    // Both 0 and 1 count as success.
    if (hr != 0 && hr != 1) {
      // Only recorded: the attach that follows fails on its own if the
      // runtime is really unusable.
      initErr_ = Error::New(platform_.automation->MessageForCode(hr));
      logger_->Error(initErr_, "Unable to initialize COM");
    }
  });
}

// Writes pptDispatch_, so the caller must hold the lock exclusively. The member is set only after
// every step has worked: a failed attach leaves it empty and the next operation tries again from
// the start.
Error Repository::initCOMObject() {
  // Must come before initCOMLibrary, which uses the automation pointer without testing it.
  if (!platform_.automation || !platform_.windows)
    return Errorf("%w: no automation runtime on this host", errors::ErrComObjectNotInitialized);
  initCOMLibrary();
  logger_->Debug("trying to connect to existing PowerPoint COM object...");
  // A running instance is preferred, because a presentation already open there can then be found
  // instead of opened again.
  ObjectRef unknown = platform_.automation->GetActiveObject(kProgId);
  if (unknown) {
    logger_->Debug("successfully connected to existing PowerPoint instance");
  } else {
    logger_->Debug("no existing PowerPoint instance found, creating new PowerPoint COM object...");
    platform::AutomationFailure failure;
    unknown = platform_.automation->CreateInstance(kProgId, &failure);
    // The only place that reports PowerPoint as not installed. IsPptInstalled depends on this to
    // tell a plain "no" from a real failure.
    if (!unknown) return Errorf("%w: %w", errors::ErrPptNotInstalled, Error::New(failure.Text()));
  }
  platform::AutomationFailure failure;
  // Member calls need the dispatch interface; the first reference is released as soon as it has
  // been asked for.
  ObjectRef dispatch = unknown->QueryDispatch(&failure);
  unknown.Reset();
  if (!dispatch) return Errorf("failed to query powerpoint com object interface: %v", Error::New(failure.Text()));
  pptDispatch_ = std::move(dispatch);
  logger_->Debug("PowerPoint COM object successfully initialized");
  return {};
}

// Holding a reference is enough to skip the attach; no call is made to PowerPoint. Without one it
// writes the member, so a caller under shared access must have checked pptDispatch_ first.
Error Repository::ensureApplication() { return pptDispatch_ ? Error() : initCOMObject(); }

Result<bool> Repository::IsPptInstalled() {
  {
    // The common case needs only shared access, as a held application object already proves the
    // installation. The lock cannot be upgraded, so it is released and taken again exclusively.
    std::shared_lock lock(rwMutex_);
    if (pptDispatch_) return true;
  }
  std::unique_lock lock(rwMutex_);
  // Another thread may have attached between the two locks.
  if (pptDispatch_) return true;
  if (auto err = initCOMObject()) {
    // Not being installed is a valid answer and returns false without an error; any other failure
    // is passed on.
    if (Is(err, errors::ErrPptNotInstalled)) {
      logger_->Warn(err, "Powerpoint is not installed");
      return false;
    }
    logger_->Error(err, "initCOMObject failed");
    return {false, err};
  }
  return true;
}

// Finds the configured file among the open presentations. Finding none gives an empty reference
// without an error, because openIfNotPresentation treats that as its cue to open the file.
Result<ObjectRef> Repository::findThePresentation(AutomationObject& presentations) {
  auto [count, err] = ReadInt(presentations, "Count", "Presentations");
  if (err) return err;
  const std::string base = getFilenameWithoutExtension(pptFilePath_);
  const auto total = static_cast<std::uint16_t>(count);
  // The collection counts from 1: with a Count of 2, items 1 and 2 are asked for.
  for (std::int32_t i = 1; i <= total; ++i) {
    const Variant arg[] = {Variant::Int(i)};
    auto item = Call(presentations, "Item", InvokeKind::Method, arg);
    // An entry that cannot be read is passed over, so one bad presentation does not hide the
    // wanted one.
    if (item.err || item.value.type() != VarType::Object) continue;
    ObjectRef presentation = item.value.TakeObject();
    auto name = oleGetProperty(*presentation, "Name", "Presentation");
    if (name.err) continue;
    const std::string text = name.value.type() == VarType::String ? name.value.AsString() : std::string();
    // The comparison is exact and uses the name alone. With a base of deck, both deck.pptx and
    // deck.ppt match, whichever extension the configured path has.
    if (text == base + ".pptx" || text == base + ".ppt") return presentation;
  }
  return ObjectRef();
}

// Needs an attached application. Here a missing presentation is an error, since the callers work
// on one that should already be open.
Result<ObjectRef> Repository::getThePresentation() {
  auto [presentations, err] = RequireDisp(*pptDispatch_, "Presentations", "Application");
  if (err) return err;
  auto [presentation, findErr] = findThePresentation(*presentations);
  if (findErr) return findErr;
  if (!presentation) return errors::ErrNoPresentationOpen;
  // A name from a structured binding is not moved implicitly on return, so the move is spelled
  // out.
  return std::move(presentation);
}

Result<ObjectRef> Repository::getSlideshowWindowFromPresentation(AutomationObject& presentation) {
  auto r = oleGetPropertyDisp(presentation, "SlideShowWindow", "Presentation");
  if (r.err) {
    // The failure arrives only as text, so a phrase in it marks the ordinary state of no running
    // show. Other errors pass through unchanged.
    if (r.err.Text().find(kNoShowText) != std::string::npos) return errors::ErrNoSlideshowRunning;
    return r.err;
  }
  if (!r.value) return Error::New("Presentation.SlideShowWindow is not an automation object");
  return r;
}

Result<Repository::RunningShow> Repository::getRunningShow(AutomationObject& presentation) {
  auto [window, err] = getSlideshowWindowFromPresentation(presentation);
  if (err) return err;
  auto [view, viewErr] = RequireDisp(*window, "View", "SlideShowWindow");
  if (viewErr) return viewErr;
  // Keeps the window together with its view, because the metadata is read from both. The view is
  // fetched before the window is moved away.
  return RunningShow{std::move(window), std::move(view)};
}

// Stops at the first missing link, so a closed presentation is reported before a missing show.
Result<Repository::PresentationShow> Repository::getPresentationShow() {
  auto [presentation, err] = getThePresentation();
  if (err) return err;
  auto [show, showErr] = getRunningShow(*presentation);
  if (showErr) return showErr;
  return PresentationShow{std::move(presentation), std::move(show)};
}

// Returns the presentation if it is already open, and otherwise opens it. Calling it twice does
// not open the file twice.
Result<ObjectRef> Repository::openIfNotPresentation() {
  logger_->Trace(Sprintf("Opening PowerPoint presentation: %s", pptFilePath_));
  auto [presentations, err] = RequireDisp(*pptDispatch_, "Presentations", "Application");
  if (err) {
    logger_->Error(err, "getPresentations failed");
    return err;
  }
  auto found = findThePresentation(*presentations);
  if (found.err) {
    logger_->Error(found.err, "findThePresentation failed");
    return found.err;
  }
  if (found.value) return found;

  if (auto e = Put(*pptDispatch_, "Visible", 1))
    return Errorf("failed to set PowerPoint application visibility: %s", e);
  const Variant arg[] = {Variant::Str(pptFilePath_)};
  if (auto e = Invoke(*presentations, "Open", arg)) return Errorf("failed to open presentation: %w", e);

  // Invoke drops what Open returned, so the list is searched again. This also confirms that later
  // lookups by name will succeed.
  auto opened = findThePresentation(*presentations);
  if (opened.err) return opened.err;
  if (!opened.value) return Errorf("presentation %q not found after opening it", pptFilePath_);
  return opened;
}

// The settings must be in place before Run starts the show with them. A RangeType of 1 means all
// slides, the value getMetadataInternal tests when it works out the last slide.
Error Repository::runSlideShow(AutomationObject& presentation) {
  auto [settings, err] = RequireDisp(presentation, "SlideShowSettings", "Presentation");
  if (err) return err;
  if (auto e = Put(*settings, "ShowType", 3)) return Errorf("failed to set showtype: %v", e);
  if (auto e = Put(*settings, "RangeType", 1)) return Errorf("failed to set rangetype: %v", e);
  if (auto e = Put(*settings, "AdvanceMode", 1)) return Errorf("failed to set advancemode: %v", e);
  if (auto e = Invoke(*settings, "Run")) return Errorf("failed to run slideshow: %w", e);
  return {};
}

// If the show window cannot be sent back, the editor window is not tried.
Error Repository::hideWindows(std::string_view showHandle, std::string_view editorHandle) {
  if (auto e = winapi::SetWindowToBackground(*platform_.windows, showHandle))
    return Errorf("failed to send slideshow window to the background: %v", e);
  if (auto e = winapi::MinimizeWindowFromString(*platform_.windows, editorHandle))
    return Errorf("unable to minimize ppt window: %w", e);
  return {};
}

// Holds exclusive access from attaching to hiding the windows, so no other operation sees a
// half-started show.
Error Repository::OpenSlideShow() {
  std::unique_lock lock(rwMutex_);
  if (auto e = ensureApplication()) return e;
  auto [presentation, err] = openIfNotPresentation();
  if (err) return Errorf("failed to open presentation: %w", err);
  logger_->Trace(Sprintf("Runing Slideshow... '%s'", pptFilePath_));
  if (auto e = runSlideShow(*presentation)) return e;
  logger_->Trace(Sprintf("hiding window... '%s'", pptFilePath_));
  const std::string base = getFilenameWithoutExtension(pptFilePath_);
  // Looked up only after the show has been started, as its window does not exist before. Both
  // searches use the same title text and differ in the predicate.
  const auto show = winapi::FindWindowWithTitle(*platform_.windows, base, isHWndSlideShow);
  const auto editor = winapi::FindWindowWithTitle(*platform_.windows, base, isHWndPowerpointEditor);
  // Only a warning: the show is already running, so the operation has done its work.
  if (auto e = hideWindows(show.handle, editor.handle)) logger_->Warn(e, "unable to hide windows");
  logger_->Debug("SlideShow started successfully.");
  return {};
}

Error Repository::CloseSlideShow() {
  std::unique_lock lock(rwMutex_);
  if (auto e = ensureApplication()) return e;
  logger_->Trace("Closing the slide show...");
  // Whatever happens from here, a stale or live application object is
  // given back, so the next operation attaches afresh.
  struct ReleaseApp {
    ObjectRef& ref;
    // Declared after the lock and before the other references, so on every return path those go
    // first, then the application, all while access is still exclusive.
    ~ReleaseApp() { ref.Reset(); }
  } releaseApp{pptDispatch_};

  auto [target, err] = getPresentationShow();
  if (err) return err;
  auto& presentation = target.presentation;
  // Ends the show first. If that fails, the presentation is neither saved nor closed.
  if (auto e = Invoke(*target.show.view, "Exit")) return Errorf("failed to stop slideshow: %v", e);
  logger_->Debug("SlideShow closed successfully.");
  // Save has to come before Close, which takes the presentation away. From here failures are only
  // logged, as the show itself has ended.
  if (auto e = Invoke(*presentation, "Save")) logger_->Warn(e, "failed to save presentation");
  if (auto e = Invoke(*presentation, "Close")) logger_->Warn(e, "failed to close presentation");
  else logger_->Debug("Presentation closed successfully.");

  auto [presentations, listErr] = RequireDisp(*pptDispatch_, "Presentations", "Application");
  if (listErr) return Errorf("closing ppt app: failed to list presentations: %w", listErr);
  auto [count, countErr] = ReadInt(*presentations, "Count", "Presentations");
  if (countErr) return countErr;
  // PowerPoint quits only when nothing is left open, so other presentations keep it alive. If
  // Close failed above, the count is still at least 1 and the application stays.
  if (static_cast<std::uint16_t>(count) == 0) {
    logger_->Debug("No Presentations opened, quitting powerpoint.");
    if (auto e = Invoke(*pptDispatch_, "Quit")) return Errorf("failed to quit application: %w", e);
  }
  return {};
}

// Runs under the caller's lock: shared is enough while an application is held, exclusive is needed
// if it may have to attach. It reads state and changes nothing in the presentation.
ViewResult Repository::getMetadataInternal() {
  if (auto e = ensureApplication()) return e;
  logger_->Trace(Sprintf("Getting Metadata from presentation: %s", pptFilePath_));
  auto [presentation, err] = getThePresentation();
  if (err) return err;
  auto [settings, settingsErr] = RequireDisp(*presentation, "SlideShowSettings", "Presentation");
  if (settingsErr) return settingsErr;
  auto [slides, slidesErr] = RequireDisp(*presentation, "Slides", "Presentation");
  if (slidesErr) return slidesErr;
  auto [running, runningErr] = getRunningShow(*presentation);
  // Here an empty view goes along with the error; the other failures in this method return the
  // error alone.
  if (runningErr) return {domain::SlideShowView{}, runningErr};
  auto& [window, view] = running;

  // The search result is not checked, so a window that is not found does not fail the read.
  const auto found =
      winapi::FindWindowWithTitle(*platform_.windows, getFilenameWithoutExtension(pptFilePath_), isHWndSlideShow);

  std::int64_t position = 0, total = 0, showType = 0, rangeType = 0, starting = 0, ending = 0, active = 0, state = 0;
  struct Read {
    AutomationObject& obj;
    const char* property;
    const char* owner;
    std::int64_t& out;
  };
  // Each row ties a property to the local that receives it. Adding a value takes a local, a row
  // and a use below.
  const Read reads[] = {
      {*view, "CurrentShowPosition", "SlideShowView", position},
      {*slides, "Count", "Slides", total},
      {*settings, "ShowType", "SlideShowSettings", showType},
      {*settings, "RangeType", "SlideShowSettings", rangeType},
      {*settings, "StartingSlide", "SlideShowSettings", starting},
      {*settings, "EndingSlide", "SlideShowSettings", ending},
      {*window, "Active", "SlideShowWindow", active},
      {*view, "State", "SlideShowView", state},
  };
  for (const auto& r : reads) {
    auto [value, readErr] = ReadInt(r.obj, r.property, r.owner);
    // One unreadable property fails the whole read, so callers never get a view filled in halfway.
    if (readErr) return readErr;
    r.out = value;
  }

  domain::SlideShowView out;
  out.Device = {os_, "amd64"};
  auto& show = out.SlideShow;
  const auto pos = static_cast<std::uint16_t>(position);
  show.FilePath = pptFilePath_;
  show.CurrentSlideNumber = pos;
  show.ShowPosition = pos;
  show.TotalSlides = static_cast<std::uint16_t>(total);
  // Automation commonly gives true as -1, so the test is for anything but zero.
  show.IsActive = active != 0;
  show.ShowType = std::to_string(showType);
  show.RangeType = std::to_string(rangeType);
  show.StartingSlide = static_cast<std::uint16_t>(starting);
  // With "all slides" the application keeps reporting a stale ending slide;
  // the show really ends at the last slide.
  show.EndingSlide = rangeType == 1 ? show.TotalSlides : static_cast<std::uint16_t>(ending);
  // Both flags need state 1. With 10 slides, RangeType 1 and a reported ending slide of 4,
  // EndingSlide is 10: position 10 is the last slide, and position 11, the black screen, is
  // neither. In a show of one slide both flags are true.
  show.IsFirstSlide = state == 1 && pos == show.StartingSlide;
  show.IsLastSlide = state == 1 && pos == show.EndingSlide;
  out.WindowId = found.handle;
  out.WindowName = found.title;
  return out;
}

ViewResult Repository::GetMetadata() {
  {
    // While shared access is held no other thread can release the application, so the check stays
    // true for the whole read.
    std::shared_lock lock(rwMutex_);
    if (pptDispatch_) return getMetadataInternal();
  }
  // Attaching changes the repository, so it happens under exclusive access.
  std::unique_lock lock(rwMutex_);
  // If another thread attached while this one waited, ensureApplication sees that and does not
  // attach again.
  return getMetadataInternal();
}

Error Repository::executeSlideNavigation(std::string_view direction) {
  auto [target, err] = getPresentationShow();
  if (err) return err;
  // The direction is itself the name of the view's method, so it must be exactly Next or Previous.
  if (auto e = Invoke(*target.show.view, direction)) return Errorf("failed to move to the %s slide: %v", direction, e);
  return {};
}

Error Repository::goToSlide(std::string_view direction) {
  if (auto e = ensureApplication()) return e;
  logger_->Trace(Sprintf("Go to %s Slide on presentation: %s", direction, pptFilePath_));
  auto current = getMetadataInternal();
  if (current.err) return current.err;
  const auto& show = current.value->SlideShow;
  // The black screen after the show sits one past the ending slide, and another Next there would
  // leave the show. With an ending slide of 10, position 10 still advances to 11, while at 11 the
  // call returns without moving and without an error.
  if (direction == "Next" && show.CurrentSlideNumber >= static_cast<std::uint16_t>(show.EndingSlide + 1)) {
    logger_->Debug("GoToNextSlide: already at black screen, not advancing");
    return {};
  }
  return executeSlideNavigation(direction);
}

// Rereads the state after a move until it looks settled. It is called with exclusive access held,
// so other operations wait while it retries.
ViewResult Repository::getMetadataWithRetry(std::string_view direction, std::uint16_t previous) {
  for (int attempt = 1; attempt <= kRetryAttempts; ++attempt) {
    if (attempt > 1) platform_.sleep(kRetryPause);
    auto r = getMetadataInternal();
    if (r.err) {
      logger_->Warn(r.err, "Failed to get metadata during retry", {"attempt", attempt, "direction", direction});
      continue;
    }
    const auto position = r.value->SlideShow.CurrentSlideNumber;
    // Position 0 is not a slide number. Without this check it would pass the test for Previous,
    // being below any earlier position.
    if (position == 0) {
      logger_->Debug("Current slide position is 0, retrying...",
                     {"attempt", attempt, "direction", direction, "previousPosition", previous});
      continue;
    }
    // An equal position is accepted, because a step may stay on the same slide, as the stop at the
    // black screen does. Coming from 5, Next accepts 5 or 6 but retries on 4.
    if ((direction == "Next" && position >= previous) || (direction == "Previous" && position <= previous)) return r;
  }
  // After the last attempt one more read is returned as it is, error or not, so the caller still
  // gets the latest state.
  return getMetadataInternal();
}

// One exclusive lock covers reading the old position, moving and rereading, so no other step can
// slip in between and spoil the comparison. It must call only the private methods: the public ones
// lock the same mutex, which is not recursive.
ViewResult Repository::step(std::string_view direction) {
  std::unique_lock lock(rwMutex_);
  auto current = getMetadataInternal();
  if (current.err) return current.err;
  const auto previous = current.value->SlideShow.CurrentSlideNumber;
  if (auto e = goToSlide(direction)) return e;
  return getMetadataWithRetry(direction, previous);
}

// The two words are compared by goToSlide and getMetadataWithRetry and also sent to PowerPoint, so
// their spelling has to stay the same throughout.
ViewResult Repository::GoToNextSlideWithMetadata() { return step("Next"); }
ViewResult Repository::GoToPreviousSlideWithMetadata() { return step("Previous"); }

}  // namespace mirro::repository
