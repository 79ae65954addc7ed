/*
 * Joins the fixed release text and the source revision per call.
 */
#include "QorVersion.h"

#include "QorSourceRevision.h"

namespace korr::qor::qorapp {

std::string getVersionString() { return std::string("v25.06.01-21-g") + QOR_SOURCE_REVISION; }

}  // namespace korr::qor::qorapp
