#include "QorPipelinesManager.h"

#include <optional>
#include <string_view>

#include "core/QorLog.h"

namespace korr::qor {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits after it
// leaves the text without a decoded form. "+" stays: it is a blank only in
// form data, never in a path.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

}  // namespace

std::shared_ptr<QorAppPipeline> QorPipelinesManager::findPipeline(std::string id) {
  std::lock_guard lock(mapMutex);
  auto found = pipelines.find(id);
  return found == pipelines.end() ? nullptr : found->second;
}

std::shared_ptr<QorAppPipeline> QorPipelinesManager::findPipelineNamedByTarget(std::string& id) {
  if (auto found = findPipeline(id)) return found;
  std::optional<std::string> decoded = percentDecoded(id);
  if (!decoded || *decoded == id) return nullptr;
  auto found = findPipeline(*decoded);
  if (found) id = std::move(*decoded);
  return found;
}

void QorPipelinesManager::stopAll() {
  QOR_LOG() << "Stopping every QorPipelines ...";
  {
    std::lock_guard operation(opMutex);
    // Every change of the map happens under opMutex, which is held: the walk
    // needs no mapMutex.
    for (auto& [id, pipeline] : pipelines) pipeline->stop();
  }
  QOR_LOG() << "All QorPipelines were stopped successfully.";
}

}  // namespace korr::qor
