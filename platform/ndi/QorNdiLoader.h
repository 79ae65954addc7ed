#pragma once

// What the engine's NDI elements need from the operating system to reach the
// runtime on their own: the runtime's library file, loading it from a folder
// and finding its entry, and the prompt shown when it is missing.

#include <string>

namespace korr::qor::platform {

// The file name of the runtime library in its folder.
const char* ndiRuntimeLibraryName();
// The folder's path, the platform's separator and the library's file name.
std::string ndiRuntimeLibraryPath(const std::string& folder);

// A loaded library, or null (errorText then says why).
void* loadLibrary(const std::string& path, std::string* errorText = nullptr);
void* findLibraryEntry(void* library, const char* name);
void unloadLibrary(void* library);

// Tells the user that the runtime is missing and where to get it. This host
// has no desktop: caption, text and the page go to standard error, and the
// call returns at once instead of waiting for a click.
void showRuntimePrompt(const std::string& caption, const std::string& text, const std::string& page);

}  // namespace korr::qor::platform
