/*
 * Turns each handle call into a call on the executor that created the context. A method first
 * locks the weak pointer and, when that succeeds, passes the context to its executor; an empty or
 * expired handle falls through without an error. The strong reference from the lock lasts until
 * the executor call returns, so a callback or another thread that closes the task meanwhile cannot
 * free the context in use.
 */
#include "task/taskExecutor.h"

namespace quelt::task {

// ---- TimerTask --------------------------------------------------------------

TimerTask& TimerTask::operator=(TimerTask&& other) noexcept {
  if (this != &other) {
    // The old task must be closed first: overwriting the weak pointer alone would leave it alive
    // in the executor, still able to fire. The self check keeps a self-move from closing the task.
    Close();
    m_context = std::move(other.m_context);
  }
  return *this;
}

TimerTask::~TimerTask() {
  Close();
}

void TimerTask::Close() {
  if (std::shared_ptr<TimerTaskContext> context = m_context.lock()) {
    context->GetExecutor()->SyncCloseTimerTask(*context);
  }
  // Leaves the handle empty, so the destructor that runs after a close finds nothing to lock.
  m_context.reset();
}

void TimerTask::Start(int64_t delay, int64_t interval) {
  if (std::shared_ptr<TimerTaskContext> context = m_context.lock()) {
    context->GetExecutor()->StartTimerTask(*context, delay, interval);
  }
}

void TimerTask::StartAbsolute(SystemTimeUs time) {
  if (std::shared_ptr<TimerTaskContext> context = m_context.lock()) {
    context->GetExecutor()->StartTimerTaskAbsolute(*context, time);
  }
}

void TimerTask::Stop() {
  if (std::shared_ptr<TimerTaskContext> context = m_context.lock()) {
    context->GetExecutor()->StopTimerTask(*context);
  }
}

void TimerTask::Sync() {
  if (std::shared_ptr<TimerTaskContext> context = m_context.lock()) {
    context->GetExecutor()->SyncTimerTask(*context);
  }
}

// ---- WaitTask ---------------------------------------------------------------

WaitTask& WaitTask::operator=(WaitTask&& other) noexcept {
  if (this != &other) {
    Close();
    m_context = std::move(other.m_context);
  }
  return *this;
}

WaitTask::~WaitTask() {
  Close();
}

void WaitTask::Close() {
  if (std::shared_ptr<WaitTaskContext> context = m_context.lock()) {
    context->GetExecutor()->SyncCloseWaitTask(*context);
  }
  m_context.reset();
}

void WaitTask::Start() {
  if (std::shared_ptr<WaitTaskContext> context = m_context.lock()) {
    context->GetExecutor()->StartWaitTask(*context);
  }
}

void WaitTask::Stop() {
  if (std::shared_ptr<WaitTaskContext> context = m_context.lock()) {
    context->GetExecutor()->StopWaitTask(*context);
  }
}

void WaitTask::Sync() {
  if (std::shared_ptr<WaitTaskContext> context = m_context.lock()) {
    context->GetExecutor()->SyncWaitTask(*context);
  }
}

// ---- WorkTask ---------------------------------------------------------------

namespace detail {

// Leaves the weak pointer as it is, unlike the Close methods; its callers overwrite or destroy it
// next.
void SyncCloseWork(const std::weak_ptr<WorkTaskContext>& weak) {
  if (std::shared_ptr<WorkTaskContext> context = weak.lock()) {
    context->GetExecutor()->SyncCloseWorkTask(*context);
  }
}

}  // namespace detail

}  // namespace quelt::task
