/*
 * Exercises the threading helpers: an event flag, a thread pool, a parallel loop, a guarded thread
 * start and a closable queue. The tests lean on ordering instead of sleeps: results are read after
 * a join, a future or a destructor has made them visible. Waits of an hour mark places where a
 * wake-up must come from another thread, so a lost wake-up shows as a stall and not as a pass.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/threads.h"

namespace {

TEST(Threads, EventSetClearWait) {
    base::Event e;
    EXPECT_FALSE(e.is_set());
    EXPECT_FALSE(e.wait_for(std::chrono::milliseconds(1)));
    std::thread t([&] { e.set(); });
    EXPECT_TRUE(e.wait_for(std::chrono::hours(1)));  // woken by set(), not by the time
    t.join();
    EXPECT_TRUE(e.is_set());
    // Waiting does not consume the flag, which is why it was still set above and has to be cleared
    // explicitly.
    e.clear();
    EXPECT_FALSE(e.is_set());
}

TEST(Threads, PoolRunsEverythingAndCarriesExceptions) {
    // The counter must be declared outside the pool's block, because tasks hold a reference to it
    // until the pool's destructor has finished. The expected total is 100 * 101 / 2 = 5050.
    std::atomic<int> sum{0};
    std::vector<std::future<void>> fs;
    {
        base::ThreadPool pool(3);
        EXPECT_EQ(pool.size(), 3u);
        for (int i = 1; i <= 100; ++i) fs.push_back(pool.submit([&sum, i] { sum += i; }));
        auto bad = pool.submit([] { throw std::runtime_error("falla"); });
        EXPECT_THROW(bad.get(), std::runtime_error);
    }  // destructor waits for queued tasks
    EXPECT_EQ(sum.load(), 5050);
    for (auto& f : fs) EXPECT_NO_THROW(f.get());
}

TEST(Threads, PoolDestructorDrainsQueue) {
    std::atomic<int> done{0};
    {
        // A single worker lets tasks pile up, and the futures are dropped, so the destructor is
        // all that makes the count reach 50.
        base::ThreadPool pool(1);
        for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(Threads, ParallelForCoversEachIndexOnce) {
    // Zero workers must still do the work, and 64 checks a count well above the usual number of
    // cores.
    for (size_t workers : {0u, 1u, 4u, 64u}) {
        std::vector<std::atomic<int>> hits(1000);
        base::parallel_for(hits.size(), workers, [&](size_t i) { ++hits[i]; });
        for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    }
    base::parallel_for(0, 4, [](size_t) { FAIL(); });
}

TEST(Threads, ParallelForRethrowsLowestFailingIndexAfterAllRan) {
    std::atomic<int> ran{0};
    try {
        base::parallel_for(200, 8, [&](size_t i) {
            // Counted before the throw, so failing indices are included in the 200. Index 37 must
            // win even if 90 or 150 fails earlier in time.
            ++ran;
            if (i == 150 || i == 37 || i == 90) throw std::runtime_error(std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "37");
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(Threads, StartThreadLogsInsteadOfEscaping) {
    // Capture has to begin before the thread starts, and the join must come before the text is
    // collected, or the log line could be missed.
    testing::internal::CaptureStderr();
    std::thread t = base::start_thread("análisis", [] { throw std::invalid_argument("mal dato"); });
    t.join();  // reaching here means nothing escaped (an escape would terminate)
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "análisis failed: std::invalid_argument: mal dato\n");

    std::atomic<bool> ran{false};
    std::thread ok = base::start_thread("x", [&] { ran = true; });
    ok.join();
    EXPECT_TRUE(ran.load());
    EXPECT_GE(base::cpu_count(), 1u);
}

}  // namespace

namespace {

TEST(Threads, BlockingQueueHandsOverInOrderAndCloses) {
    base::BlockingQueue<int> q(4);  // bounded: the producer waits for the consumer
    std::vector<int> got;
    std::thread consumer([&] {
        while (auto v = q.pop()) got.push_back(*v);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.push(i));
    // Closing is what ends the consumer's loop: pop() returns empty once the queue is both closed
    // and drained. The vector needs no lock because it is read after the join.
    q.close();
    consumer.join();
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_FALSE(q.push(5));
    EXPECT_FALSE(q.pop().has_value());

    base::BlockingQueue<std::string> u;
    EXPECT_FALSE(u.pop_for(std::chrono::milliseconds(1)).has_value());
    u.push("a");
    u.push("b");
    EXPECT_EQ(u.size(), 2u);
    u.close();  // items queued before close are still delivered
    EXPECT_EQ(*u.pop(), "a");
    EXPECT_EQ(*u.pop_for(std::chrono::hours(1)), "b");
    EXPECT_FALSE(u.pop().has_value());
}

TEST(Threads, BlockingQueueCloseWakesBlockedProducer) {
    base::BlockingQueue<int> q(1);
    q.push(1);
    bool pushed = true;
    std::thread producer([&] { pushed = q.push(2); });  // blocks: queue full
    // close() may run before the producer reaches push(2). Nothing removes the first item, so the
    // push fails in either order and the result does not depend on timing.
    q.close();
    producer.join();
    EXPECT_FALSE(pushed);
}

}  // namespace
