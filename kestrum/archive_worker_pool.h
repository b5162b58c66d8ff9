// A fixed set of worker threads for the units that spread work over processors (deflating
// blocks, writing files, reading files ahead). The caller owns every task: a task is a slot it
// fills, hands over and waits for, so nothing is allocated per task and a ring of slots bounds
// the memory in flight.
#ifndef KESTRUM_WORKER_POOL_H_INCLUDED
#define KESTRUM_WORKER_POOL_H_INCLUDED

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum {

class worker_pool;

// One piece of work. run() happens on a worker thread (or on the caller's, when the pool has
// no workers); everything it touches must be the task's own until the caller's wait returns.
class pool_task {
public:
    pool_task() noexcept = default;
    pool_task(const pool_task &) = delete;
    pool_task &operator=(const pool_task &) = delete;
    virtual ~pool_task() = default;

    virtual void run() noexcept = 0;

private:
    friend class worker_pool;
    pool_task *next_ = nullptr;
    // Queued or running. Written under the pool's mutex; read without it by a waiter that
    // spins before it sleeps.
    std::atomic<bool> pending_{false};
};

class worker_pool {
public:
    worker_pool() noexcept = default;
    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;
    // Runs what is still queued, then joins the workers.
    ~worker_pool() { stop(); }

    // Starts up to `workers` threads; returns how many run. With none, submit() runs each task
    // at once on the caller's thread, so callers need no second path.
    int start(int workers) noexcept {
        try {
            threads_.reserve(static_cast<std::size_t>(workers > 0 ? workers : 0));
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // Fewer threads than asked still work; none at all means inline.
        }
        return static_cast<int>(threads_.size());
    }

    int workers() const noexcept { return static_cast<int>(threads_.size()); }

    // Queues the task behind those queued before it. The task must not be pending already.
    void submit(pool_task &task) noexcept {
        if (threads_.empty()) {
            task.run();
            return;
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            task.pending_.store(true, std::memory_order_relaxed);
            task.next_ = nullptr;
            if (tail_ != nullptr)
                tail_->next_ = &task;
            else
                head_ = &task;
            tail_ = &task;
            queued_.fetch_add(1, std::memory_order_release);
            wake = sleepers_ > 0;
        }
        if (wake) wake_.notify_one();
    }

    // Returns once the task has run (at once if it was never submitted).
    void wait(pool_task &task) noexcept {
        if (spin_until([&] { return !task.pending_.load(std::memory_order_acquire); })) return;
        std::unique_lock lock(mutex_);
        ++waiters_;
        done_.wait(lock, [&] { return !task.pending_.load(std::memory_order_relaxed); });
        --waiters_;
    }

    // Waking a sleeping thread costs far more than a task of a few microseconds (on a virtual
    // machine an idle processor must be woken through the host), so both sides look again for
    // a short while before they sleep: a steady stream of tasks then never sleeps at all.
    // True when `ready` came true within the rounds; callers waiting on state of their own
    // use it too.
    template <class Ready>
    static bool spin_until(Ready ready, int rounds = spin_rounds) noexcept {
        for (int round = 0; round < rounds; ++round) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        return ready();
    }

    // True when the task has run; never blocks.
    bool finished(pool_task &task) noexcept { return !task.pending_.load(std::memory_order_acquire); }

private:
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            stop_seen_.store(true, std::memory_order_relaxed);
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

    void work() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (head_ == nullptr && !stopping_) {
                lock.unlock();
                spin_until([&] {
                    return queued_.load(std::memory_order_acquire) != 0 || stop_seen_.load(std::memory_order_relaxed);
                });
                lock.lock();
                ++sleepers_;
                wake_.wait(lock, [&] { return head_ != nullptr || stopping_; });
                --sleepers_;
            }
            if (head_ == nullptr) return;  // stopping, and nothing left to run
            pool_task *task = head_;
            head_ = task->next_;
            if (head_ == nullptr) tail_ = nullptr;
            queued_.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            task->run();
            lock.lock();
            task->pending_.store(false, std::memory_order_release);
            if (waiters_ > 0) done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;  // a task is queued, or the pool stops
    std::condition_variable done_;  // a task has run
    pool_task *head_ = nullptr;
    pool_task *tail_ = nullptr;
    bool stopping_ = false;
    int sleepers_ = 0;  // workers waiting on wake_
    int waiters_ = 0;   // callers waiting on done_
    std::atomic<int> queued_{0};
    std::atomic<bool> stop_seen_{false};
    static constexpr int spin_rounds = 4000;
};

}  // namespace kestrum

#endif
