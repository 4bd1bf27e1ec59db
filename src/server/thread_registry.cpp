/*
 * Lists each started thread with a shared flag that the thread sets after its work; spawn first
 * joins the flagged ones, so finished threads do not pile up.
 */
#include "server/thread_registry.h"

#include <pthread.h>

namespace brassvane::server {

void ThreadRegistry::spawn(std::function<void()> work) {
  reap();
  Entry entry;
  auto done = entry.done;
  // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones.
  std::string name = name_.substr(0, 15);
  entry.thread = std::thread([work = std::move(work), done, name] {
    pthread_setname_np(pthread_self(), name.c_str());
    work();
    done->store(true);
  });
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(entry));
}

void ThreadRegistry::reap() {
  std::list<Entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }
  // Joined outside the lock; setting the flag is the thread's last step, so this hardly waits.
  for (Entry& e : finished) e.thread.join();
}

void ThreadRegistry::joinAll() {
  for (;;) {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    for (Entry& e : all) e.thread.join();
  }
}

// Finished threads count too until they are reaped.
size_t ThreadRegistry::running() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace brassvane::server
