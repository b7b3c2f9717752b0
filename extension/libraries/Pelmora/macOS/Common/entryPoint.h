// The rules that every register and unregister pair of the C interface follows (Pelmora.h),
// in one place, so that each source's pair is a few lines of the same shape (README.md).
//
// Contract:
//  1. A Slot holds at most one source of its kind. fill(make, start) does nothing when the slot
//     is filled; otherwise it calls make() (a null result keeps nothing, and a later fill tries
//     again), puts the source into the slot and then calls start(source), which answers whether
//     the source started: one that refused (an argument it cannot run with, which it logs) is
//     taken out of the slot again and released, so that a refused registration leaves nothing
//     behind and the next fill builds a new source. fill answers whether the slot holds a
//     started source when it returns (this one or an earlier one). clear(stop) empties the
//     slot and then calls
//     stop(source) when there was one. One fill or clear of a kind runs at a time (the slot's
//     turn); start and stop must not call their own kind's pair.
//  2. stateLock() is the one lock of the slots' contents and of the console user. It is held
//     only to read or change them, never while a source, a receiver or a host is called.
//  3. ConsoleUser keeps the name userSwitched last gave (none: nobody logged in, which differs
//     from an empty name) and hands every change to the attached receivers, in the order the
//     changes came. attach hands the current name to the new receiver at once; after detach
//     returns, the receiver is never called again. Receivers are called on the thread that
//     reported the change and must not attach, detach or switch.
//  4. cacheFolder turns a register call's cache-folder argument into text: NULL, empty text and
//     bytes that are not valid UTF-8 are refused (logged at error level, none returned), so that
//     a source never keeps its cache relative to the working folder.
//  5. Slots live until the process ends: a source still running at exit is never destroyed under
//     its own queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace Pelmora::entry {

std::mutex& stateLock();

template <typename Source>
class Slot {
 public:
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() = default;  // m_state is kept on purpose (rule 5)

  template <typename Make, typename Start>
  bool fill(Make&& make, Start&& start) {
    static_assert(std::is_same_v<std::invoke_result_t<Start&, std::shared_ptr<Source>&>, bool>,
                  "start answers whether the source started (rule 1)");
    std::lock_guard turn(m_state->turn);
    {
      std::lock_guard lock(stateLock());
      if (m_state->source) {
        return true;
      }
    }
    std::shared_ptr<Source> source = make();
    if (!source) {
      return false;
    }
    {
      std::lock_guard lock(stateLock());
      m_state->source = source;
    }
    if (!start(source)) {
      std::lock_guard lock(stateLock());
      m_state->source.reset();
      return false;
    }
    return true;
  }

  template <typename Stop>
  void clear(Stop&& stop) {
    std::lock_guard turn(m_state->turn);
    std::shared_ptr<Source> source;
    {
      std::lock_guard lock(stateLock());
      source = std::move(m_state->source);
      m_state->source.reset();
    }
    if (source) {
      stop(source);
    }
  }

  std::shared_ptr<Source> get() const {
    std::lock_guard lock(stateLock());
    return m_state->source;
  }

 private:
  struct State {
    std::mutex turn;
    std::shared_ptr<Source> source;
  };
  State* m_state = new State();
};

class ConsoleUser {
 public:
  using Name = std::optional<std::string>;
  using Receiver = std::function<void(const Name&)>;

  static void switchTo(Name name);
  static Name current();
  static void attach(const void* key, Receiver receiver);
  static void detach(const void* key);
};

std::optional<std::string> cacheFolder(const char* folder, const char* function);

// A C text for a log line: "(null)" for NULL.
inline const char* printable(const char* text) { return text == nullptr ? "(null)" : text; }

}  // namespace Pelmora::entry
