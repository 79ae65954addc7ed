#include "ArgumentString.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/QorFiles.h"
#include "core/QorLog.h"

#include "QorStatus.h"

namespace korr::qor {

std::vector<std::string> splitArgumentString(const std::string& text) {
  std::vector<std::string> tokens;
  std::string token;
  bool quoting = false;
  auto endToken = [&] {
    if (!token.empty()) tokens.push_back(std::move(token));
    token.clear();
  };
  for (char c : text + '\n') {
    if (c == ' ') {
      if (quoting) token += c;
      else endToken();
    } else if (c == '\n') {
      endToken();
    } else if (c == '"' || c == '\'') {
      // One flag for both quote characters: either one closes the other.
      quoting = !quoting;
      token += c;
    } else {
      token += c;
    }
  }
  return tokens;
}

namespace {

// The option parser takes each element as a C string: a NUL would end it
// there, and what follows would be dropped without a word (a path cut
// short, the rest of the line lost). No argument can carry one.
bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

int refusedNul() {
  std::fprintf(stderr, "Error parsing application arguments: %s\n", "an argument holds a NUL character");
  return status::ArgumentsError;
}

}  // namespace

int cAppArguments::parseArgumentString(const std::string& text, bool skipChecks) {
  if (holdsNul(text)) return refusedNul();
  argumentLine = text;
  return parseArgumentElements(splitArgumentString(text), skipChecks);
}

int cAppArguments::parseArgumentElements(std::vector<std::string> elements, bool skipChecks) {
  for (const std::string& element : elements)
    if (holdsNul(element)) return refusedNul();
  elements.insert(elements.begin(), "Corvant");
  std::vector<char*> argv;
  argv.reserve(elements.size() + 1);
  for (std::string& element : elements) argv.push_back(element.data());
  argv.push_back(nullptr);
  return parseVector(static_cast<int>(elements.size()), argv.data(), skipChecks, HelpOptions::Disabled);
}

namespace {

// Reads the first line of a regular file, at most maxLength bytes of it; no
// line when the path is no regular file (a FIFO would block, a link to a
// device could read without end), cannot be read or its first line is
// longer. The file is opened without blocking and judged by what was opened,
// so it cannot be swapped between the check and the read.
std::optional<std::string> readFirstLine(const std::string& path, size_t maxLength) {
  std::string problem;
  const FileDescriptor file = openRegularFileForReading(path, &problem);
  if (!file) {
    QOR_LOG() << path << " cannot be read (" << problem << "): ignored";
    return std::nullopt;
  }
  const int fd = file.get();
  std::string line;
  bool lineEnded = false;
  char chunk[4096];
  while (!lineEnded) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(got)));
    line.append(chunk, end ? static_cast<size_t>(end - chunk) : static_cast<size_t>(got));
    lineEnded = end != nullptr;
    if (line.size() > maxLength + 1) break;  // one more byte may be the carriage return of the line end
  }
  // Written on Windows as often as not: the carriage return belongs to the line end.
  if (lineEnded && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLength) {
    QOR_LOG() << "The first line of " << path << " is longer than " << maxLength << " bytes: ignored";
    return std::nullopt;
  }
  return line;
}

}  // namespace

bool applyDefaultConfiguration(cAppArguments& arguments, const std::string& path) {
  try {
    std::optional<std::string> line = readFirstLine(path, kDefaultConfigurationMaxLine);
    if (!line) return false;
    // Editors on Windows like to start a UTF-8 file with a byte-order mark,
    // which would otherwise be glued to the first option.
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (std::string_view(*line).substr(0, kByteOrderMark.size()) == kByteOrderMark)
      line->erase(0, kByteOrderMark.size());
    if (line->empty()) return false;
    if (holdsNul(*line)) {
      QOR_LOG() << "The first line of " << path << " holds a NUL character: it is not used";
      return false;
    }
    return arguments.parseArgumentString(*line, true) == status::Success;
  } catch (...) {
    return false;
  }
}

}  // namespace korr::qor
