/*
 * Classifies an error by walking one ordered table and testing each row's sentinel with Is, so
 * wrapped errors are found too. lookup and ToHTTPError share that walk and must agree on the code,
 * while WithExitCode goes the other way, from exit code to sentinel.
 */
#include "internal/errors/errors.hpp"

namespace mirro::errors {

const std::vector<ErrorMapping>& errorMappings() {
  // Rows hold copies of the sentinels. Copies share one node, so matching by identity still works.
  static const std::vector<ErrorMapping> table = {
      {ErrFileNotFound, "powerpoint.error.fileNotFound", 404, 4},
      {ErrFileExtUnsupported, "powerpoint.error.fileExtUnsupported", 400, 7},
      {ErrFileDeleted, "powerpoint.error.fileDeleted", 404, 5},
      {ErrFileMoved, "powerpoint.error.fileMoved", 404, 6},
      {ErrIsDirectory, "powerpoint.error.isDirectory", 400, 9},
      {ErrPptNotInstalled, "powerpoint.error.pptNotInstalled", 503, 8},
      {ErrComObjectNotInitialized, "powerpoint.error.comObjectNotInitialized", 503, 1},
      {ErrNoPresentationOpen, "powerpoint.error.noPresentationOpen", 404, 1},
      {ErrNoSlideshowRunning, "powerpoint.error.noSlideshowRunning", 404, 1},
      {ErrPresentationAlreadyOpen, "powerpoint.error.presentationAlreadyOpen", 409, 1},
      {ErrNoNextSlide, "powerpoint.error.noNextSlide", 204, 1},
      {ErrNoPreviousSlide, "powerpoint.error.noPreviousSlide", 204, 1},
      {ErrPortAlreadyBound, "powerpoint.error.portAlreadyBound", 409, 2},
      {ErrPortInvalid, "powerpoint.error.portInvalid", 400, 3},
      {context::DeadlineExceeded, "powerpoint.error.mirroUnknown", 408, 1},
      {context::Canceled, "powerpoint.error.mirroUnknown", 408, 1},
  };
  return table;
}

LookupResult lookup(const Error& err) {
  if (!err) return {"OK", 200, 0, true};
  for (const auto& row : errorMappings())
    if (Is(err, row.err)) return {row.code, row.httpStatus, row.exitCode, true};
  // found is false only here, which tells this fallback from the context rows that share its code.
  return {"powerpoint.error.mirroUnknown", 500, 1, false};
}

Error WithExitCode(std::string text, int exitCode) {
  // Exit code 1 belongs to several rows, so wrapping the first of them would give a false cause.
  // Code 4 wraps ErrFileNotFound, and a code without a row gives a plain error.
  if (exitCode != 1)
    for (const auto& row : errorMappings())
      if (row.exitCode == exitCode) return Error::Wrapping(std::move(text), {row.err});
  return Error::New(std::move(text));
}

HTTPError ToHTTPError(const Error& err) {
  if (!err) return {"OK", "success"};
  for (const auto& row : errorMappings())
    if (Is(err, row.err)) return {row.code, row.err.Text()};
  return {"powerpoint.error.mirroUnknown", ErrUnknown.Text()};
}

}  // namespace mirro::errors
