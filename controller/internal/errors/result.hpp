#pragma once
// What a call gives back: a value, its error, or now and then both (a state
// read without a running show hands back an empty view together with the
// reason). Members are public so callers can take them apart:
//   auto [view, err] = repo.GetMetadata();

#include <type_traits>
#include <utility>

#include "internal/errors/error.hpp"

namespace mirro {

template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(Error e) : err(std::move(e)) {}
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  // Any value T can be made from; an Error never counts as one, even where T
  // could be built from it (bool from its explicit test).
  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& v) : value(std::forward<U>(v)) {}
};

}  // namespace mirro
