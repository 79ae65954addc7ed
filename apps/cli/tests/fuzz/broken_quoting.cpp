// The text helpers with the quoting of launch values broken on purpose: every
// value is written as it stands, so that a value holding launch syntax adds
// to the description. Linked into a second argument-line fuzzer only, whose
// test shows that the oracle catches what this lets through.
#define launchValue launchValueAsWritten
#define launchLiteral launchLiteralAsWritten
#include "core/QorTextUtils.cpp"
#undef launchLiteral
#undef launchValue

namespace korr::qor {

std::string launchValue(std::string_view value) { return std::string(value); }
std::string launchLiteral(std::string_view text) { return std::string(text); }

}  // namespace korr::qor
