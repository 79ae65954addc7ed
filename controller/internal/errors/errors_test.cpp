/*
 * Checks how errors match and how the table classifies them. The first two tests cover Is on its
 * own: by identity, through %w and through a node's own Matches. The table test then runs a list
 * of sample errors through both lookup and ToHTTPError, so that the two cannot drift apart
 * unnoticed.
 */
#include "internal/errors/errors.hpp"

#include <gtest/gtest.h>

namespace mirro::errors {
namespace {

// Pins the difference between %w and the printing verbs: the texts look alike, but only %w leaves
// the cause reachable.
TEST(ErrorValue, WrapVerbKeepsCauseMatchableOtherVerbsKeepTextOnly) {
  const Error cause = Error::New("disk full");
  const Error wrapped = Errorf("saving %q: %w", "a b", cause);
  const Error printed = Errorf("saving: %v", cause);
  const Error printedS = Errorf("saving: %s", cause);
  EXPECT_EQ(wrapped.Text(), "saving \"a b\": disk full");
  EXPECT_TRUE(Is(wrapped, cause));
  // Two layers deep: Is has to recurse through wrapped to reach cause.
  EXPECT_TRUE(Is(Errorf("outer: %w", wrapped), cause));
  EXPECT_EQ(printed.Text(), "saving: disk full");
  EXPECT_FALSE(Is(printed, cause));
  EXPECT_FALSE(Is(printedS, cause));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("disk full"), cause));
  // Two empty errors match, while an empty one does not match a real one.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(Error(), cause));
}

// Covers the second half of the test in Is, where two distinct nodes may still match because
// Matches says so.
TEST(ErrorValue, CustomMatchingRuleIsConsulted) {
  struct Coded : ErrorNode {
    int code;
    Coded(int c) : ErrorNode("coded", {}), code(c) {}
    bool Matches(const Error& t) const override {
      // The cast gives null for a target of another type, so a plain error is no match.
      auto* other = dynamic_cast<const Coded*>(t.Node());
      return other && other->code == code;
    }
  };
  const Error a = Error::FromNode(std::make_shared<Coded>(7));
  // The two nodes are separate objects with code 7, so identity fails and Matches decides, here
  // one level below the wrapper.
  EXPECT_TRUE(Is(Errorf("x: %w", a), Error::FromNode(std::make_shared<Coded>(7))));
  EXPECT_FALSE(Is(a, Error::FromNode(std::make_shared<Coded>(8))));
}

// One sample error with what lookup and ToHTTPError should make of it. The message is the
// sentinel's own text, without the context wrapped around it.
struct Row {
  const char* name;
  Error err;
  std::string code;
  int http;
  int exit;
  std::string message;
};

TEST(ErrorTable, ClassifiesEveryProducedErrorThroughItsWrapping) {
  // Stands for a failure that has no row in the table, so even wrapped with %w it ends as unknown.
  const Error automation = Error::New("Exception occurred. (boom)");
  // Carries two causes. The sentinel has a row and the second error has none, so the sentinel
  // decides.
  const Error notInstalled = Errorf("%w: %w", ErrPptNotInstalled, Error::New("Class not registered"));
  const std::string unknown = "powerpoint.error.mirroUnknown";
  // In "earlier row wins" the show error is wrapped first, yet the presentation error is expected:
  // the table is the outer loop and its row comes sooner. "text only" and "printed with %v" repeat
  // a sentinel's words without its node, so they fall to 500.
  const std::vector<Row> rows = {
      {"no error", Error(), "OK", 200, 0, "success"},
      {"missing file", ErrFileNotFound, "powerpoint.error.fileNotFound", 404, 4, "file not found"},
      {"bad extension", ErrFileExtUnsupported, "powerpoint.error.fileExtUnsupported", 400, 7,
       "file extension not supported"},
      {"deleted", ErrFileDeleted, "powerpoint.error.fileDeleted", 404, 5, "file was deleted"},
      {"moved", ErrFileMoved, "powerpoint.error.fileMoved", 404, 6, "file was moved or renamed"},
      {"folder", ErrIsDirectory, "powerpoint.error.isDirectory", 400, 9, "path is a directory, not a file"},
      {"creation failed", notInstalled, "powerpoint.error.pptNotInstalled", 503, 8, "powerpoint is not installed"},
      {"installation check", Errorf("error while verifying ppt installation: %w", notInstalled),
       "powerpoint.error.pptNotInstalled", 503, 8, "powerpoint is not installed"},
      {"no runtime", Errorf("%w: no automation runtime", ErrComObjectNotInitialized),
       "powerpoint.error.comObjectNotInitialized", 503, 1, "powerpoint com object is not initialized"},
      {"open wraps no presentation", Errorf("failed to open presentation: %w", ErrNoPresentationOpen),
       "powerpoint.error.noPresentationOpen", 404, 1, "no presentation is open"},
      {"no show", ErrNoSlideshowRunning, "powerpoint.error.noSlideshowRunning", 404, 1, "no slideshow is running"},
      {"already open", ErrPresentationAlreadyOpen, "powerpoint.error.presentationAlreadyOpen", 409, 1,
       "presentation is already open"},
      {"no next", ErrNoNextSlide, "powerpoint.error.noNextSlide", 204, 1, "no next slide available"},
      {"no previous", Errorf("x: %w", ErrNoPreviousSlide), "powerpoint.error.noPreviousSlide", 204, 1,
       "no previous slide available"},
      {"port bound plus cause", Errorf("%w: %w", ErrPortAlreadyBound, Error::New("listen tcp: in use")),
       "powerpoint.error.portAlreadyBound", 409, 2, "port is already bound"},
      {"port invalid", ErrPortInvalid, "powerpoint.error.portInvalid", 400, 3, "port is invalid"},
      {"earlier row wins", Errorf("%w and %w", ErrNoSlideshowRunning, ErrNoPresentationOpen),
       "powerpoint.error.noPresentationOpen", 404, 1, "no presentation is open"},
      {"deadline", Errorf("request: %w", context::DeadlineExceeded), unknown, 408, 1, "context deadline exceeded"},
      {"cancelled", context::Canceled, unknown, 408, 1, "context canceled"},
      {"text only", Error::New("file not found somewhere"), unknown, 500, 1, "unknown error"},
      {"printed with %v", Errorf("oops: %v", ErrPptNotInstalled), unknown, 500, 1, "unknown error"},
      {"read failure", Errorf("failed to get %s.%s: %w", "Slides", "Count", automation), unknown, 500, 1,
       "unknown error"},
      {"exit failure", Errorf("failed to stop slideshow: %v", automation), unknown, 500, 1, "unknown error"},
      {"navigation failure", Errorf("failed to move to the %s slide: %v", "Next", automation), unknown, 500, 1,
       "unknown error"},
      {"visibility", Errorf("failed to set PowerPoint application visibility: %s", automation), unknown, 500, 1,
       "unknown error"},
      {"panic", Errorf("%s failed due to panic: %v", "OpenSlideShow", "boom"), unknown, 500, 1, "unknown error"},
      {"unsupported action", Errorf("action '%s' not supported", "open"), unknown, 500, 1, "unknown error"},
  };
  for (const auto& r : rows) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(r.name);
    const auto l = lookup(r.err);
    EXPECT_EQ(l.code, r.code);
    EXPECT_EQ(l.httpStatus, r.http);
    EXPECT_EQ(l.exitCode, r.exit);
    // The unknown code alone does not mean "not found": the deadline and cancel rows use it with
    // status 408 and are found. Status 500 with that code is the fallback, where found is false.
    EXPECT_EQ(l.found, r.code != unknown || r.http == 408);
    const auto h = ToHTTPError(r.err);
    EXPECT_EQ(h.code, r.code);
    EXPECT_EQ(h.message, r.message);
  }
}

}  // namespace
}  // namespace mirro::errors
