// The one error type of the project: a kind and the message text.
//
//   link_proto::Result<int> r = std::unexpected(Error::invalid_data("bad"));
//   if (!r) std::cerr << r.error().message << "\n";
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace link_proto {

enum class ErrorKind {
  invalid_data,
  unexpected_eof,
  not_found,
  already_exists,
  permission_denied,
  timed_out,
  io,
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  static Error invalid_data(std::string m) { return {ErrorKind::invalid_data, std::move(m)}; }
  static Error unexpected_eof(std::string m) { return {ErrorKind::unexpected_eof, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
  static Error io(std::string m) { return {ErrorKind::io, std::move(m)}; }
  static Error other(std::string m) { return {ErrorKind::other, std::move(m)}; }

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// An unexpected value carrying `e`, for `return fail(...)` in functions returning Result.
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace link_proto
