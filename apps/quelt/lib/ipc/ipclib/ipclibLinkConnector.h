// The client side of opening a new link: connect a socket to the endpoint,
// hand it to the new link, run the client handshake and wait for its outcome.
//
// connect() blocks its caller for at most the handshake wait (5 seconds);
// the handshake's callbacks run on the library's queue. A connector serves
// one connection and is dropped when connect returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "ipc/ipclib/ipclibTaskUtil.h"
#include "ipc/ipclib/ipclibTypes.h"

namespace quelt::ipc {

class TvIpclibLink;
class TvIpclibStream;

class TvIpclibLinkConnector {
 public:
  virtual ~TvIpclibLinkConnector();
  virtual TvIpcStatusCode connect(const TaskExecutorPtr& executor,
                                  const std::shared_ptr<TvIpclibStream>& stream,
                                  const std::shared_ptr<TvIpclibLink>& link,
                                  uint32_t& platformError) = 0;
};

class TvIpclibLinkConnectorUdsPosix : public TvIpclibLinkConnector {
 public:
  TvIpclibLinkConnectorUdsPosix();
  ~TvIpclibLinkConnectorUdsPosix() override;

  TvIpcStatusCode connect(const TaskExecutorPtr& executor,
                          const std::shared_ptr<TvIpclibStream>& stream,
                          const std::shared_ptr<TvIpclibLink>& link,
                          uint32_t& platformError) override;

  // How long connect waits for the handshake's outcome.
  static void setHandshakeTimeoutForTesting(std::chrono::milliseconds timeout);
  // For a fuzz target, which has no server: `open` gives the connection in place of a socket
  // connected to the endpoint, and `pump` runs (without the connector's lock) before connect
  // waits for the handshake, so that an executor on the calling thread can run it. Empty
  // functions restore the real connection and the plain wait. Set before any connect.
  static void setTransportForTesting(std::function<SharedSocket(const _GUID&)> open,
                                     std::function<void()> pump);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace quelt::ipc
