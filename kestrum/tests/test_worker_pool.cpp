// The shared worker pool: every task runs once, a caller's wait sees the task's results, and a
// pool that could start no thread still runs everything.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "archive_worker_pool.h"

namespace {

struct square_task : kestrum::pool_task {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    int runs = 0;
    void run() noexcept override {
        output = input * input;
        ++runs;
    }
};

class WorkerPool : public ::testing::TestWithParam<int> {};

// A ring of slots reused over many more tasks than it holds, as the units use it: each slot is
// waited for before it is filled again, and its result is the one for the input it was given.
TEST_P(WorkerPool, RingOfSlotsGivesEveryResultInOrder) {
    kestrum::worker_pool pool;
    ASSERT_EQ(pool.start(GetParam()), GetParam());
    std::array<square_task, 8> ring;
    std::uint64_t sum = 0;
    constexpr std::uint64_t count = 5000;
    for (std::uint64_t i = 0; i < count + ring.size(); ++i) {
        square_task &slot = ring[i % ring.size()];
        if (i >= ring.size()) {
            pool.wait(slot);
            ASSERT_TRUE(pool.finished(slot));
            ASSERT_EQ(slot.output, slot.input * slot.input);
            sum += slot.output;
        }
        if (i < count) {
            slot.input = i;
            pool.submit(slot);
        }
    }
    EXPECT_EQ(sum, (count - 1) * count * (2 * count - 1) / 6);
    for (const square_task &slot : ring) EXPECT_EQ(slot.runs, static_cast<int>(count / ring.size()));
}

INSTANTIATE_TEST_SUITE_P(Workers, WorkerPool, ::testing::Values(0, 1, 3));

TEST(WorkerPoolStop, QueuedTasksRunBeforeTheWorkersJoin) {
    std::array<square_task, 64> tasks;
    {
        kestrum::worker_pool pool;
        pool.start(2);
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            tasks[i].input = i + 1;
            pool.submit(tasks[i]);
        }
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(tasks[i].output, (i + 1) * (i + 1));
}

}  // namespace
