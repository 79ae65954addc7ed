#include "ArgumentString.h"

#include <fstream>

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

int cAppArguments::parseArgumentString(const std::string& text, bool skipChecks) {
  argumentLine = text;
  return parseArgumentElements(splitArgumentString(text), skipChecks);
}

int cAppArguments::parseArgumentElements(std::vector<std::string> elements, bool skipChecks) {
  elements.insert(elements.begin(), "Corvant");
  std::vector<char*> argv;
  argv.reserve(elements.size() + 1);
  for (std::string& element : elements) argv.push_back(element.data());
  argv.push_back(nullptr);
  return parseVector(static_cast<int>(elements.size()), argv.data(), skipChecks, HelpOptions::Disabled);
}

bool applyDefaultConfiguration(cAppArguments& arguments, const std::string& path) {
  try {
    std::ifstream file(path);
    if (!file) return false;
    std::string line;
    if (!std::getline(file, line)) return false;
    // Written on Windows as often as not: the carriage return belongs to the line end.
    if (!file.eof() && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return false;
    return arguments.parseArgumentString(line, true) == status::Success;
  } catch (...) {
    return false;
  }
}

}  // namespace korr::qor
