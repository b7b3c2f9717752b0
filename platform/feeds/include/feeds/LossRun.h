// A run of losses of a machine feed (records dropped for a reader that fell behind, the
// kernel's notices of events it dropped), told in at most two lines: the run's first loss at
// once, and what it came to once it is over.
//
// Contract:
//  1. Note counts one loss and answers true when it begins a run: the first loss, or the first
//     since the run before ended. The owner tells that loss at once, and no other of the run.
//  2. A run ends when its owner says so. End (for instance once a backlog is worked down to
//     half) answers the losses of the run it ends, 0 when none was running. NoteAt is Note for
//     a feed that learns of its losses without a backlog: a loss more than `gap` after the one
//     before ends the run first, so it begins a new one.
//  3. Total counts every loss since the run's owner was made.
//  4. No lock: the owner guards it (with its own mutex, or by using it on one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace platform::feeds {

class LossRun {
 public:
  using Clock = std::chrono::steady_clock;

  bool Note() {
    ++m_total;
    return m_inRun++ == 0;
  }

  bool NoteAt(Clock::time_point now, Clock::duration gap) {
    if (m_last && now - *m_last > gap) {
      End();
    }
    m_last = now;
    return Note();
  }

  uint64_t End() {
    const uint64_t losses = m_inRun;
    m_inRun = 0;
    return losses;
  }

  bool Running() const { return m_inRun != 0; }
  uint64_t Total() const { return m_total; }

 private:
  uint64_t m_inRun = 0;
  uint64_t m_total = 0;
  std::optional<Clock::time_point> m_last;
};

}  // namespace platform::feeds
