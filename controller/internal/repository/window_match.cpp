/*
 * Tells slide show windows from editor windows by title; both predicates share one word test, so
 * no title can count as both.
 */
#include "internal/repository/repository.hpp"

namespace mirro::repository {
namespace {
bool HasShowWord(const std::string& t) {
  return t.find("diaporama") != std::string::npos || t.find("slideshow") != std::string::npos ||
         t.find("slide show") != std::string::npos;
}
}  // namespace

bool isHWndSlideShow(const std::string& t) { return t.find("powerpoint") != std::string::npos && HasShowWord(t); }
bool isHWndPowerpointEditor(const std::string& t) {
  return t.find("powerpoint") != std::string::npos && !HasShowWord(t);
}

std::string getFilenameWithoutExtension(std::string_view path) {
  std::string_view stem = path;
  // Stops at the first separator from the right, so a dot in a folder name cuts nothing: a.b/deck
  // gives deck, and a/deck.v2.pptx gives deck.v2.
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') break;
    if (path[i] == '.') {
      stem = path.substr(0, i);
      break;
    }
  }
  const auto sep = stem.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? stem : stem.substr(sep + 1));
}

}  // namespace mirro::repository
