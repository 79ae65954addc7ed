/*
 * Wraps dlopen, dlsym and dlclose: a caller builds the path, loads the library, looks up its entry
 * and unloads it, and a null library passes through the last two without effect.
 */
#include "QorNdiLoader.h"

#include <dlfcn.h>

#include <cstdio>

namespace korr::qor::platform {

const char* ndiRuntimeLibraryName() { return "libQorNdiRuntime.so"; }

std::string ndiRuntimeLibraryPath(const std::string& folder) { return folder + "/" + ndiRuntimeLibraryName(); }

void* loadLibrary(const std::string& path, std::string* errorText) {
  // Symbols are resolved now, so a missing one fails here instead of at a later call.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && errorText) {
    const char* why = dlerror();
    *errorText = why ? why : "unknown error";
  }
  return library;
}

void* findLibraryEntry(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void unloadLibrary(void* library) {
  if (library) dlclose(library);
}

void showRuntimePrompt(const std::string& caption, const std::string& text, const std::string& page) {
  std::fprintf(stderr, "%s %s\n%s\n", caption.c_str(), text.c_str(), page.c_str());
  std::fflush(stderr);
}

}  // namespace korr::qor::platform
