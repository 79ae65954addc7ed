#pragma once

#include <cstdint>
#include <string>
#include <utility>

// Outcome of every web API operation: an HTTP-like status (200 is success)
// and, for a failure, the text that the error body carries.
class Error {
 public:
  Error() = default;
  Error(int32_t code, std::string message) : code(code), message(std::move(message)) {}
  Error(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) = default;
  virtual ~Error() = default;

  int32_t code = 200;
  std::string message;
};
