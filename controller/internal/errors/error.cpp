/*
 * Builds errors as shared nodes, searches their causes and formats their texts. Errorf and Sprintf
 * both end in Render, which also collects the causes that Format hands to Error::Wrapping. Is
 * later walks those causes to find a match.
 */
#include "internal/errors/error.hpp"

#include <cstdio>

#include "internal/text/text.hpp"

namespace mirro {

ErrorNode::ErrorNode(std::string text, std::vector<Error> causes)
    : text_(std::move(text)), causes_(std::move(causes)) {}
ErrorNode::~ErrorNode() = default;
bool ErrorNode::Matches(const Error&) const { return false; }

Error Error::New(std::string text) {
  return FromNode(std::make_shared<ErrorNode>(std::move(text), std::vector<Error>{}));
}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  return FromNode(std::make_shared<ErrorNode>(std::move(text), std::move(causes)));
}

// The static empty list gives an empty Error something to refer to after the call returns.
const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> none;
  return node_ ? node_->Causes() : none;
}

bool Is(const Error& err, const Error& target) {
  // No error matches only no error. Past this line both nodes exist, so Node() can be
  // dereferenced.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target) || err.Node()->Matches(target)) return true;
  for (const auto& cause : err.Causes())
    if (Is(cause, target)) return true;
  return false;
}

std::string Quote(std::string_view raw) {
  std::string escaped;
  for (char c : raw) {
    // Quotes and backslashes are escaped before EscapeControl runs, so nothing it adds is escaped
    // a second time.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "\"" + text::EscapeControl(escaped) + "\"";
}

namespace fmt_detail {
namespace {

std::string Plain(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Text: return a.text;
    case Arg::Kind::Signed: return std::to_string(a.i);
    case Arg::Kind::Unsigned: return std::to_string(a.u);
    case Arg::Kind::Boolean: return a.i ? "true" : "false";
    case Arg::Kind::Real: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case Arg::Kind::Err: return a.err ? a.err.Text() : "<nil>";
  }
  return {};
}

// A verb is the single character after '%', without width or flags, and the argument's kind
// decides how it prints. "%d of %q" with 3 and "a" gives: 3 of "a". Surplus arguments are ignored.
std::string Render(std::string_view format, std::initializer_list<Arg> args, std::vector<Error>* wrapped) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // A lone '%' at the end of the format is copied as it is.
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    if (verb == 'q') out += Quote(Plain(a));
    else out += Plain(a);
    // An empty Error under %w prints "<nil>" but is not kept as a cause.
    if (verb == 'w' && wrapped && a.kind == Arg::Kind::Err && a.err) wrapped->push_back(a.err);
  }
  return out;
}

}  // namespace

Error Format(std::string_view format, std::initializer_list<Arg> args) {
  std::vector<Error> wrapped;
  std::string text = Render(format, args, &wrapped);
  return Error::Wrapping(std::move(text), std::move(wrapped));
}

std::string Sprintf(std::string_view format, std::initializer_list<Arg> args) { return Render(format, args, nullptr); }

}  // namespace fmt_detail
}  // namespace mirro
