// Error codes of the configuration library.
//
// Configuration operations return a quelt::expected that holds either their
// result or a std::error_code. The code is either of the category below
// (name "quelt::config::Error") or, for number text that does not parse, of
// the generic (errno) category: EINVAL when no digit was found, ERANGE when
// the number does not fit the target type. Iterations end internally with the
// generic code ERANGE as well; that one never reaches a caller of Iterate.
//
// The category object exists once per process and lives until exit; it may be
// used from any thread.
#pragma once

#include <string>
#include <system_error>

namespace quelt::config {

enum class Error : int {
  Success = 0,
  InvalidValueConversion = 1,
  UnsupportedStorageOperation = 2,
  AlreadyExists = 3,
  NotFound = 4,
  UnsupportedStorageValue = 5,
  ReadOnly = 6,
};

class ErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override;
  std::string message(int code) const override;

  // The single process-wide instance.
  static const ErrorCategory& Get() noexcept;
};

std::error_code make_error_code(Error error) noexcept;

}  // namespace quelt::config

template <>
struct std::is_error_code_enum<quelt::config::Error> : std::true_type {};
