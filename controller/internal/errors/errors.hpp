#pragma once
// The controller's sentinel errors and the table that turns any error into
// an API code, an HTTP status and a process exit code.

#include <string>
#include <vector>

#include "internal/context/context.hpp"
#include "internal/errors/error.hpp"

namespace mirro::errors {

inline const Error ErrFileNotFound = Error::New("file not found");
inline const Error ErrFileExtUnsupported = Error::New("file extension not supported");
inline const Error ErrFileDeleted = Error::New("file was deleted");
inline const Error ErrFileMoved = Error::New("file was moved or renamed");
inline const Error ErrIsDirectory = Error::New("path is a directory, not a file");
inline const Error ErrPptNotInstalled = Error::New("powerpoint is not installed");
inline const Error ErrComObjectNotInitialized = Error::New("powerpoint com object is not initialized");
inline const Error ErrNoPresentationOpen = Error::New("no presentation is open");
inline const Error ErrNoSlideshowRunning = Error::New("no slideshow is running");
inline const Error ErrPresentationAlreadyOpen = Error::New("presentation is already open");
inline const Error ErrNoNextSlide = Error::New("no next slide available");
inline const Error ErrNoPreviousSlide = Error::New("no previous slide available");
inline const Error ErrPortAlreadyBound = Error::New("port is already bound");
inline const Error ErrPortInvalid = Error::New("port is invalid");
inline const Error ErrUnknown = Error::New("unknown error");

struct ErrorMapping {
  Error err;
  std::string code;
  int httpStatus;
  int exitCode;
};

// Ordered: the first row an error matches classifies it.
const std::vector<ErrorMapping>& errorMappings();

struct LookupResult {
  std::string code;
  int httpStatus;
  int exitCode;
  bool found;
};
LookupResult lookup(const Error& err);

struct HTTPError {
  std::string code;
  std::string message;
};
// The message is the matched row's own text, so context added on the way up
// never reaches API clients.
HTTPError ToHTTPError(const Error& err);

// An error of the given text that the table classifies with exitCode: it
// wraps the sentinel of the first row with that exit code (none for 1).
// For a failure known only by its exit code and text, such as another
// process's.
Error WithExitCode(std::string text, int exitCode);

}  // namespace mirro::errors
