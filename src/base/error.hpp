// The one error type of the project: a kind and the message text. Header-only, so that the wire
// library can use it without the rest of base.
//
//   Result<int> r = fail(Error::invalid_data("bad"));
//   if (!r) print_line(r.error().message);
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace linkhost {

enum class ErrorKind {
  invalid_data,
  unexpected_eof,
  too_large,  // a frame, a line or an output longer than its limit
  not_found,
  already_exists,
  permission_denied,
  timed_out,
  wrong_peer,  // the other end is not the one expected (a host key that does not match)
  io,
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  static Error invalid_data(std::string m) { return {ErrorKind::invalid_data, std::move(m)}; }
  static Error unexpected_eof(std::string m) { return {ErrorKind::unexpected_eof, std::move(m)}; }
  static Error too_large(std::string m) { return {ErrorKind::too_large, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
  static Error io(std::string m) { return {ErrorKind::io, std::move(m)}; }
  static Error other(std::string m) { return {ErrorKind::other, std::move(m)}; }

  friend bool operator==(const Error&, const Error&) = default;
};

// GCC 12's std::expected is not [[nodiscard]] by itself: mark every function returning one.
template <class T>
using Result = std::expected<T, Error>;

// An unexpected value carrying `e`, for `return fail(...)` in functions returning Result.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace linkhost
