// A fixed set of worker threads for the units that spread work over processors (deflating
// blocks, writing files, reading files ahead). The caller owns every task: a task is a slot it
// fills, hands over and waits for, so nothing is allocated per task and a ring of slots bounds
// the memory in flight.
#ifndef KESTRUM_WORKER_POOL_H_INCLUDED
#define KESTRUM_WORKER_POOL_H_INCLUDED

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
    bool pending_ = false;  // queued or running; guarded by the pool's mutex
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
        {
            std::lock_guard lock(mutex_);
            task.pending_ = true;
            task.next_ = nullptr;
            if (tail_ != nullptr)
                tail_->next_ = &task;
            else
                head_ = &task;
            tail_ = &task;
        }
        wake_.notify_one();
    }

    // Returns once the task has run (at once if it was never submitted).
    void wait(pool_task &task) noexcept {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return !task.pending_; });
    }

    // True when the task has run; never blocks.
    bool finished(pool_task &task) noexcept {
        std::lock_guard lock(mutex_);
        return !task.pending_;
    }

private:
    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
        threads_.clear();
    }

    void work() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return head_ != nullptr || stopping_; });
            if (head_ == nullptr) return;  // stopping, and nothing left to run
            pool_task *task = head_;
            head_ = task->next_;
            if (head_ == nullptr) tail_ = nullptr;
            lock.unlock();
            task->run();
            lock.lock();
            task->pending_ = false;
            done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;  // a task is queued, or the pool stops
    std::condition_variable done_;  // a task has run
    pool_task *head_ = nullptr;
    pool_task *tail_ = nullptr;
    bool stopping_ = false;
};

}  // namespace kestrum

#endif
