/*
 * Gives the library's errors their std::error_code form: make_error_code pairs an enumerator's
 * number with the one category object, and message turns such a number back into text.
 */
#include "config/error.h"

namespace quelt::config {

const char* ErrorCategory::name() const noexcept {
  return "quelt::config::Error";
}

std::string ErrorCategory::message(int code) const {
  switch (static_cast<Error>(code)) {
    case Error::Success:
      return "success";
    case Error::InvalidValueConversion:
      return "invalid value conversion";
    case Error::UnsupportedStorageOperation:
      return "unsupported storage operation";
    case Error::AlreadyExists:
      return "already exists";
    case Error::NotFound:
      return "not found";
    case Error::UnsupportedStorageValue:
      return "unsupported storage value";
    case Error::ReadOnly:
      return "read only";
  }
  // Reached by numbers outside the enumeration, such as 42, since an error_code can pair any int
  // with this category.
  return "(unrecognized error)";
}

const ErrorCategory& ErrorCategory::Get() noexcept {
  // Never destroyed: error codes made during static destruction stay usable.
  static const ErrorCategory* const s_instance = new ErrorCategory();
  return *s_instance;
}

std::error_code make_error_code(Error error) noexcept {
  return std::error_code(static_cast<int>(error), ErrorCategory::Get());
}

}  // namespace quelt::config
