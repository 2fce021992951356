/*
 * Hands jobs from push to the threads in run through one queue, first in, first out, with the
 * mutex guarding both the queue and the stop flag.
 */
#include "outlook/worker_pool.h"

#include <pthread.h>

namespace kivrel::outlook::files {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::push(std::function<void()> job) {
  // Without threads nobody would take the job, so the caller runs it.
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void WorkerPool::run() {
  pthread_setname_np(pthread_self(), "mail-parse");
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping; jobs still queued are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so other threads can take or add jobs meanwhile.
    job();
  }
}

}  // namespace kivrel::outlook::files
