#pragma once

#include <string>

namespace korr::qor::qorapp {

// The engine's version text: the release description followed by the
// revision of the sources this binary was built from.
std::string getVersionString();

}  // namespace korr::qor::qorapp
