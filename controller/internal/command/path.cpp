#include "internal/command/path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal/app/context.hpp"
#include "internal/errors/errors.hpp"
#include "internal/text/text.hpp"

namespace mirro::command {
namespace {

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') return "";
    if (path[i] == '.') return std::string(path.substr(i));
  }
  return "";
}

// A path longer than the system takes names no file, so an error shows no
// more of it than that: a client's megabyte path makes no megabyte log line.
std::string Shown(const std::string& path) { return text::Abbreviate(path, PATH_MAX); }

// The path is outside input: its control characters are escaped as in the
// quoted form, so an error text cannot steer the terminal it is shown on.
// An operation on no path (reading the working folder) names none.
Error SystemError(const std::string& op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error::New(op + (path.empty() ? "" : " " + text::EscapeControl(Shown(path))) + ": " + reason);
}

}  // namespace

Error ValidatePPTFilePath(const tree::Args& args) {
  if (args.size() != 1) return Error::New("exactly 1 argument is required");
  const std::string& path = args[0];
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int code = errno;
    if (code == ENOENT) return errors::ErrFileNotFound;
    return Errorf("error checking file %q: %w", Shown(path), SystemError("stat", path, code));
  }
  if (S_ISDIR(st.st_mode)) return errors::ErrIsDirectory;
  const std::string ext = Extension(path);
  if (ext != ".ppt" && ext != ".pptx") return errors::ErrFileExtUnsupported;
  return {};
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string part(path.substr(i, j - i));
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

Result<std::string> SanitizeFilePath(std::string_view path) {
  if (path.empty()) return Error::New("file path cannot be empty");
  std::string absolute(path);
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
      return Errorf("failed to resolve absolute path: %w", SystemError("getwd", "", errno));
    absolute = std::string(cwd) + "/" + absolute;
  }
  const std::string cleaned = CleanPath(absolute);
  // Folder names written with the other separator survive cleaning here.
  size_t start = 0;
  for (size_t i = 0; i <= cleaned.size(); ++i) {
    if (i == cleaned.size() || cleaned[i] == '\\' || cleaned[i] == '/') {
      if (cleaned.compare(start, i - start, "..") == 0 && i - start == 2)
        return Error::New("path traversal detected: '..' component found in path");
      start = i + 1;
    }
  }
  if (cleaned.empty() || cleaned[0] != '/') return Error::New("sanitized path is not absolute");
  return cleaned;
}

void UpdateContextWithFilePath(tree::Command& cmd, const std::string& path) {
  app::Application application = app::FetchApplicationCtx(cmd.Context());
  application.InitActions(path);
  cmd.SetContext(context::WithValue(cmd.Context(), app::contextKey::Application, std::move(application)));
}

Error UpdateContextWithFileInfoFromArgs(tree::Command& cmd, const tree::Args& args) {
  std::string path = kPlaceholderPath;
  if (args.size() == 1) {
    auto [clean, err] = SanitizeFilePath(args[0]);
    if (err) {
      std::printf("Error sanitizing file path: %s\n", text::EscapeControl(err.Text()).c_str());
      std::fflush(stdout);
      return {};
    }
    path = clean;
  }
  UpdateContextWithFilePath(cmd, path);
  return {};
}

}  // namespace mirro::command
