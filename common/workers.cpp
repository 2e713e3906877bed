/*
 * Each job gets its own thread and a shared done flag, which the thread sets after the job
 * returns. run joins and drops finished slots under the mutex, and join_all takes the whole list
 * out before joining.
 */
#include "zelvocommon.hpp"

namespace zelvo {

void Workers::run(std::function<void()> job) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_);
    reap_locked();
    slots_.push_back({std::thread([job = std::move(job), done] {
                          job();
                          done->store(true);
                      }),
                      done});
}

void Workers::reap_locked() {
    for (auto it = slots_.begin(); it != slots_.end();) {
        // done is the thread's last step, so this join waits at most for the thread to exit.
        if (it->done->load()) {
            it->thread.join();
            it = slots_.erase(it);
        } else {
            ++it;
        }
    }
}

void Workers::join_all() {
    std::vector<Slot> slots;
    {
        std::lock_guard lock(m_);
        // Joining outside the lock lets running jobs call run() without deadlock; jobs they start
        // go into the new slots_ and are not waited for by this call.
        slots.swap(slots_);
    }
    for (auto& s : slots) s.thread.join();
}

std::size_t Workers::running() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& s : slots_) n += !s.done->load();
    return n;
}

}  // namespace zelvo
