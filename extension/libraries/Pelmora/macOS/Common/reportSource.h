// What the scanning sources (kernel panics, application crashes, hangs and changes, operating-
// system updates) share: a serial queue for their start and stop work, a repeating scan timer,
// the host's callback, and the cache file of their seen list. A source derives from
// ReportSource<its record> and writes its scan.
//
// Contract:
//  1. startListening and stopListening return at once; their work runs on the source's serial
//     queue. Scans run on the scan queue given at construction (none: the serial queue), one at
//     a time; the first one interval after the start (FirstScan::afterOneInterval) or at once
//     (FirstScan::atOnce), then one every interval.
//  2. An interval of zero or less (or not a number) is refused: startListening logs an error
//     naming the source, starts nothing and answers false. A source is started at most once.
//  3. callback() is the host's callback, read whole (an atomic pointer): null before the start
//     and once stopListening's work has run, so that a scan that runs on another queue than the
//     stop delivers nothing after it. No scan starts after the stop.
//  4. Scans hold the source weakly: a source released between scans scans no more. The source
//     must be owned by a std::shared_ptr.
//  5. cacheFile(folder, name) is the seen list's path: the folder joined with the file name.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <memory>
#include <string>

#include "Common/repeatingTimer.h"

namespace Pelmora {

template <typename Record>
class ReportSource : public std::enable_shared_from_this<ReportSource<Record>> {
 public:
  using Callback = void (*)(Record*);
  enum class FirstScan { afterOneInterval, atOnce };

  ReportSource(const char* name, const char* queueLabel, double intervalSeconds,
               dispatch_queue_t scanQueue = nullptr,
               FirstScan firstScan = FirstScan::afterOneInterval)
      : m_name(name),
        m_interval(intervalSeconds),
        m_firstDelay(firstScan == FirstScan::atOnce ? 0 : intervalSeconds),
        m_execQueue(dispatch_queue_create(queueLabel, DISPATCH_QUEUE_SERIAL)),
        m_scanQueue(scanQueue) {}
  virtual ~ReportSource() {
    m_timer.stop();
    dispatch_release(m_execQueue);
  }
  ReportSource(const ReportSource&) = delete;
  ReportSource& operator=(const ReportSource&) = delete;

  bool startListening(Callback callback) {
    if (!RepeatingTimer::validInterval(m_interval, m_name)) {
      return false;
    }
    std::weak_ptr<ReportSource> weak = this->weak_from_this();
    postTask(m_execQueue, [weak, callback] {
      auto self = weak.lock();
      if (!self || self->m_timer.running() || self->m_started) {
        return;
      }
      self->m_started = true;
      self->m_callback = callback;
      dispatch_queue_t scans = self->m_scanQueue != nullptr ? self->m_scanQueue
                                                            : self->m_execQueue;
      self->m_timer.start(scans, self->m_firstDelay, self->m_interval, [weak] {
        if (auto source = weak.lock()) {
          source->scan();
        }
      });
    });
    return true;
  }

  void stopListening() {
    std::weak_ptr<ReportSource> weak = this->weak_from_this();
    postTask(m_execQueue, [weak] {
      if (auto self = weak.lock()) {
        self->m_timer.stop();
        self->m_callback = nullptr;
      }
    });
  }

  static std::string cacheFile(const std::string& folder, const char* name) {
    return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
  }

 protected:
  virtual void scan() = 0;
  Callback callback() const { return m_callback.load(); }

 private:
  const char* const m_name;
  const double m_interval;
  const double m_firstDelay;
  std::atomic<Callback> m_callback{nullptr};
  // On execQueue only.
  RepeatingTimer m_timer;
  bool m_started = false;
  dispatch_queue_t m_execQueue;
  dispatch_queue_t m_scanQueue;
};

}  // namespace Pelmora
