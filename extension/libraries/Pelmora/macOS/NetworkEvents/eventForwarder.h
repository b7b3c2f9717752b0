// Where the network sources meet the host: one adapter model becomes one C record per call, a
// device_network_adapter_t for the adapter callback or a net_event_l2_t (connected,
// disconnected, reconfigured, statistics) for the network callback.
//
// Contract:
//  1. Each create call zero-fills its record on the stack, fills the sub-records its event
//     carries (below; the Wi-Fi ones only for a Wireless adapter), calls the callback once,
//     synchronously, when one is set, and frees every text it made when the callback returns.
//     Nothing of the record outlives the call.
//
//       event          common  IP   Wi-Fi basic  Wi-Fi security  statistics  Wi-Fi signal
//       connected      yes     yes  Wireless     Wireless        no          Wireless
//       disconnected   yes     no   no           no              no          Wireless
//       reconfigured   yes     yes  Wireless     no              no          Wireless
//       statistics     yes     no   no           no              yes         Wireless
//
//  2. A text field of a filled sub-record is never null (an empty set gives ""), but for
//     ipv6_dhcp_server and dot11_bss_wps_modes, which stay null; sets are joined with "," in set
//     order. Enumerations are written in their text forms.
//  3. A counter is read as its time-weighted mean up to now, then trimmed to its newest reading,
//     so each record covers the time since the previous one. A mean or a sample that is not
//     finite or does not fit its field leaves the field 0, as does a counter without readings;
//     a channel outside 32 bits is 0.
//  4. Link speeds are in bits per second: a wired adapter's come as such, a Wi-Fi adapter's
//     transmit rate (megabits per second, as the Wi-Fi framework gives it) is scaled by
//     1,000,000. l2_tx_avg_bps and l2_rx_avg_bps carry BYTES per second sent and received since
//     the previous statistics record, whatever their names say.
//  5. stop() drops both callbacks for good: later calls build and free their records and deliver
//     nothing.
//  6. Called on the tracker's queue only; no lock, no log line.
#pragma once

#include "Common/Pelmora.h"
#include "NetworkEvents/netAdapter.h"

namespace Pelmora {

class IEventForwarder {
 public:
  virtual ~IEventForwarder() = default;
  virtual void createNetAdapterEvent(NetAdapter& adapter) = 0;
  virtual void createNetConnectedEvent(NetAdapter& adapter) = 0;
  virtual void createNetDisconnectedEvent(NetAdapter& adapter) = 0;
  virtual void createNetReconfigEvent(NetAdapter& adapter) = 0;
  virtual void createNetStatsEvent(NetAdapter& adapter) = 0;
  virtual void stop() = 0;
};

class EventForwarder : public IEventForwarder {
 public:
  EventForwarder(net_adapter_callback_t adapterEventHandler,
                 net_events_callback_t networkEventHandler);

  void createNetAdapterEvent(NetAdapter& adapter) override;
  void createNetConnectedEvent(NetAdapter& adapter) override;
  void createNetDisconnectedEvent(NetAdapter& adapter) override;
  void createNetReconfigEvent(NetAdapter& adapter) override;
  void createNetStatsEvent(NetAdapter& adapter) override;
  void stop() override;

 private:
  void deliver(net_event_l2_type_t type, NetAdapter& adapter);

  net_adapter_callback_t m_adapterEventHandler;
  net_events_callback_t m_networkEventHandler;
};

}  // namespace Pelmora
