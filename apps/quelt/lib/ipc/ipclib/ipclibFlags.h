// The IPC flag sets as quelt::Flags, and the two conversions the library uses
// to carry them as plain 32-bit values (in headers, handshake blocks and
// fields).
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/flags.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

using TvIpclibFlags = quelt::Flags<TvIpclibFlag>;
using TvIpclibListenerFlags = quelt::Flags<TvIpclibListenerFlag>;
using TvIpclibStreamFlags = quelt::Flags<TvIpclibStreamFlag>;
using TvIpclibLinkFlags = quelt::Flags<TvIpclibLinkFlag>;
using TvIpclibMsgFlags = quelt::Flags<TvIpclibMsgFlag>;
using TvIpclibPeerInfoTrustFlags = quelt::Flags<TvIpclibPeerInfoTrustFlag>;

template <typename E>
inline uint32_t bitsOf(quelt::Flags<E> flags) {
  return static_cast<uint32_t>(flags.value());
}

template <typename E>
inline quelt::Flags<E> flagsOf(uint32_t bits) {
  return quelt::Flags<E>(static_cast<std::underlying_type_t<E>>(bits));
}

template <typename E>
inline constexpr uint32_t bit(E e) {
  return static_cast<uint32_t>(e);
}

}  // namespace quelt::ipc
