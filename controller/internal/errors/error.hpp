#pragma once
// Error values: a text plus optional wrapped causes that stay matchable.
// A default-constructed Error means "no error".

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace mirro {

class Error;

// Shared body of an error. Types with their own matching rule derive from it.
class ErrorNode {
 public:
  ErrorNode(std::string text, std::vector<Error> causes);
  virtual ~ErrorNode();
  const std::string& Text() const { return text_; }
  const std::vector<Error>& Causes() const { return causes_; }
  // Extra matching beyond identity, e.g. records that match by a code.
  virtual bool Matches(const Error& target) const;

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class Error {
 public:
  Error() = default;
  static Error New(std::string text);
  static Error Wrapping(std::string text, std::vector<Error> causes);
  static Error FromNode(std::shared_ptr<const ErrorNode> node) {
    Error e;
    e.node_ = std::move(node);
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  // Text of the error; empty for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const std::vector<Error>& Causes() const;
  const ErrorNode* Node() const { return node_.get(); }
  // Identity, not text: two errors with equal texts are different errors.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Whether err is target or wraps it, depth first through the causes.
bool Is(const Error& err, const Error& target);

namespace fmt_detail {
struct Arg {
  enum class Kind { Text, Signed, Unsigned, Real, Boolean, Err } kind;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  Error err;

  Arg(const Error& e) : kind(Kind::Err), err(e) {}
  Arg(const std::string& s) : kind(Kind::Text), text(s) {}
  Arg(std::string_view s) : kind(Kind::Text), text(s) {}
  Arg(const char* s) : kind(Kind::Text), text(s ? s : "") {}
  Arg(bool b) : kind(Kind::Boolean), i(b) {}
  Arg(double v) : kind(Kind::Real), d(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Arg(T v) : kind(Kind::Signed), i(v) {}
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Arg(T v) : kind(Kind::Unsigned), u(v) {}
};
Error Format(std::string_view format, std::initializer_list<Arg> args);
std::string Sprintf(std::string_view format, std::initializer_list<Arg> args);
}  // namespace fmt_detail

// Formats with %v %s %d %q %w %%. Each %w prints its cause's text and keeps
// the cause matchable; %v and %s print the text only.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return fmt_detail::Format(format, {fmt_detail::Arg(args)...});
}
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return fmt_detail::Sprintf(format, {fmt_detail::Arg(args)...});
}

// Go-like double-quoted form of a text.
std::string Quote(std::string_view text);

}  // namespace mirro
