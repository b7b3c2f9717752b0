// Sole and shared owners of one platform handle.
//
// A handle (descriptor, converter, framework object) is described once by a
// policy: its type, its release function and the value that means "no
// handle":
//
//   using unique_fd = quelt::unique_any_t<quelt::unique_storage<
//       quelt::unique_storage_policy<int, decltype(&::close), ::close, int, -1>>>;
//
// The invalid value has its own type so that pointer handles can name an
// integer sentinel ((iconv_t)-1 is written as intptr_t, -1).
//
// unique_any_t is movable, not copyable. Destroying or resetting it calls the
// release function on the handle it holds exactly once, unless the handle is
// the invalid value. release() gives the handle up without releasing it.
// shared_any_t shares one handle among many owners; the last one releases it.
//
// Thread safety: as for std::unique_ptr and std::shared_ptr.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace quelt {

template <typename T, typename ReleaseFnT, ReleaseFnT ReleaseFn, typename InvalidT = T,
          InvalidT Invalid = InvalidT{}>
struct unique_storage_policy {
  using pointer = T;

  static pointer invalid_value() noexcept {
    if constexpr (std::is_pointer_v<T> && std::is_integral_v<InvalidT>) {
      return reinterpret_cast<T>(static_cast<std::intptr_t>(Invalid));
    } else {
      return static_cast<T>(Invalid);
    }
  }
  static bool is_valid(pointer handle) noexcept { return handle != invalid_value(); }
  static void close(pointer handle) noexcept { static_cast<void>(ReleaseFn(handle)); }
};

// Holds the handle and knows how to release it; unique_any_t adds ownership.
template <typename Policy>
class unique_storage {
 public:
  using policy = Policy;
  using pointer = typename Policy::pointer;

  unique_storage() noexcept : m_handle(Policy::invalid_value()) {}
  explicit unique_storage(pointer handle) noexcept : m_handle(handle) {}
  unique_storage(const unique_storage&) = delete;
  unique_storage& operator=(const unique_storage&) = delete;
  ~unique_storage() { reset(); }

  pointer get() const noexcept { return m_handle; }
  bool is_valid() const noexcept { return Policy::is_valid(m_handle); }

  // Releases the held handle (when valid) and takes `handle`.
  void reset(pointer handle = Policy::invalid_value()) noexcept {
    pointer old = std::exchange(m_handle, handle);
    if (Policy::is_valid(old)) {
      Policy::close(old);
    }
  }

  // Gives the handle up without releasing it.
  pointer release() noexcept { return std::exchange(m_handle, Policy::invalid_value()); }

 protected:
  void swap_storage(unique_storage& other) noexcept { std::swap(m_handle, other.m_handle); }
  pointer* storage_address() noexcept { return &m_handle; }

 private:
  pointer m_handle;
};

template <typename Storage>
class unique_any_t : public Storage {
 public:
  using pointer = typename Storage::pointer;

  unique_any_t() noexcept = default;
  explicit unique_any_t(pointer handle) noexcept : Storage(handle) {}
  unique_any_t(unique_any_t&& other) noexcept : Storage(other.release()) {}
  unique_any_t& operator=(unique_any_t&& other) noexcept {
    if (this != &other) {
      this->reset(other.release());
    }
    return *this;
  }

  explicit operator bool() const noexcept { return this->is_valid(); }

  void swap(unique_any_t& other) noexcept { this->swap_storage(other); }

  // For calls that return a new handle through a pointer argument: releases
  // what is held and gives the address to write the new handle to.
  pointer* put() noexcept {
    this->reset();
    return this->storage_address();
  }
};

// Shared ownership of one handle; released when the last owner lets go.
template <typename Storage>
class shared_any_t {
 public:
  using pointer = typename Storage::pointer;
  using unique_type = unique_any_t<Storage>;

  shared_any_t() noexcept = default;
  explicit shared_any_t(pointer handle) { reset(handle); }
  shared_any_t(unique_type&& owner) { reset(owner.release()); }

  pointer get() const noexcept {
    return m_owner ? m_owner->get() : Storage::policy::invalid_value();
  }
  bool is_valid() const noexcept { return m_owner && m_owner->is_valid(); }
  explicit operator bool() const noexcept { return is_valid(); }

  // Drops this owner's share and, when `handle` is valid, owns it alone.
  void reset(pointer handle = Storage::policy::invalid_value()) {
    unique_type owner(handle);  // releases the handle should the allocation fail
    m_owner.reset();
    if (owner) {
      m_owner = std::make_shared<unique_type>(std::move(owner));
    }
  }

  long use_count() const noexcept { return m_owner.use_count(); }

 private:
  std::shared_ptr<unique_type> m_owner;
};

}  // namespace quelt
