// The protocol object of one of the client's streams, bound to its owner.
//
// The protocol's callbacks run on the IPC library's queue and may outlive the owner: they hold
// it weakly and do nothing once it is gone. Stateless; any thread.
#pragma once

#include <memory>
#include <utility>

#include "log/loggerGroup.h"
#include "tlmProtocol/tlmOpCode.h"
#include "tlmProtocol/tlmProtocol.h"

namespace telemetry {

// A protocol without a stream yet whose messages go to `onMessage` and whose stream's end goes
// to `onClosed` of `owner`, while it lives.
template <class Owner>
std::shared_ptr<TlmProtocol> MakeProtocolFor(
    const std::weak_ptr<Owner>& owner,
    void (Owner::*onMessage)(TlmProtocol::StreamPtr, TlmProtocol::IpcMsgPtr, TlmOpCode,
                             const unsigned char*, unsigned int, unsigned int),
    void (Owner::*onClosed)(TlmProtocol::StreamPtr),
    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup) {
  return std::make_shared<TlmProtocol>(
      nullptr,
      [owner, onMessage](TlmProtocol::StreamPtr stream, TlmProtocol::IpcMsgPtr msg, TlmOpCode op,
                         const unsigned char* data, unsigned int size, unsigned int invokeId) {
        if (auto self = owner.lock()) {
          ((*self).*onMessage)(std::move(stream), std::move(msg), op, data, size, invokeId);
        }
      },
      [owner, onClosed](TlmProtocol::StreamPtr stream) {
        if (auto self = owner.lock()) {
          ((*self).*onClosed)(std::move(stream));
        }
      },
      std::move(loggerGroup));
}

}  // namespace telemetry
