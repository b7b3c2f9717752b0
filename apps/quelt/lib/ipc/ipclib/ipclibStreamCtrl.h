// The control stream of a link, "link-control": the addressee of stream id 0.
// A peer that opens a further stream on an existing link sends an Open here;
// the control stream turns it into a new incoming stream and offers it to the
// endpoint's listener. It answers refusals itself (OpenAck with the status);
// an acceptance is answered by the accepted stream.
//
// Made and started by the link's start, stopped when the link stops its
// workers; not in the link's stream table. Its receive handling runs on the
// library's queue, Open messages of one link one after the other.
#pragma once

#include "ipc/ipclib/ipclibStream.h"

namespace quelt::ipc {

class TvIpclibStreamCtrl : public TvIpclibStream {
 public:
  static std::shared_ptr<TvIpclibStreamCtrl> make(const _GUID& ep, uint32_t flags,
                                                  uint32_t peerVersion,
                                                  const TaskExecutorPtr& executor,
                                                  const std::shared_ptr<TvIpclibLink>& link);

  TvIpclibStreamCtrl(ConstructorKey key, const _GUID& ep, uint32_t flags, uint32_t peerVersion,
                     const TaskExecutorPtr& executor, const std::shared_ptr<TvIpclibLink>& link);
  ~TvIpclibStreamCtrl() override;

  TvIpcStatusCode start();
  void stop();
  void onRecv(TvIpcStatusCode status, const std::shared_ptr<TvIpclibMsg>& msg);

 private:
  void refuse(const std::shared_ptr<TvIpclibLink>& link, uint64_t newStreamId, uint64_t openerId,
              TvIpcStatusCode status);
};

}  // namespace quelt::ipc
