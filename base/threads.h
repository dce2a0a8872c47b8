// Threads: a settable event (the cancel event of every long operation), a fixed thread pool,
// a blocking queue, and the rule that no exception ever escapes a thread body.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace base {

// Thread event: set once from any thread, tested between blocks by long operations.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // Waits until set or the time passes; returns is_set().
    bool wait_for(std::chrono::milliseconds d) const;
private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// Fixed pool of worker threads. submit() returns a future that carries the task's exception.
class ThreadPool {
public:
    explicit ThreadPool(size_t n);
    ~ThreadPool();  // waits for queued tasks to finish
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    std::future<void> submit(std::function<void()> task);
    size_t size() const;
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs body(i) for i in [0, n) on `workers` threads and waits for all; the first exception
// (lowest i among failures) is rethrown after every task has ended.
void parallel_for(size_t n, size_t workers, const std::function<void(size_t)>& body);

// Starts a detached-style thread whose body is wrapped so an exception is logged
// ("<what> failed: <type>: <message>") and never escapes.
std::thread start_thread(std::string_view what, std::function<void()> body);

// Blocking queue between threads (Python's queue.Queue): push() waits while a bounded queue is
// full; pop() waits for an item and returns nothing once the queue is closed and drained.
// After close(), push() returns false and drops the item.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(size_t max_size = 0) : max_(max_size) {}
    bool push(T v) {
        std::unique_lock<std::mutex> lock(m_);
        not_full_.wait(lock, [this] { return closed_ || max_ == 0 || q_.size() < max_; });
        if (closed_) return false;
        q_.push_back(std::move(v));
        not_empty_.notify_one();
        return true;
    }
    std::optional<T> pop() {
        std::unique_lock<std::mutex> lock(m_);
        not_empty_.wait(lock, [this] { return closed_ || !q_.empty(); });
        return take();
    }
    // As pop(), giving up after d (nothing returned).
    std::optional<T> pop_for(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(m_);
        not_empty_.wait_for(lock, d, [this] { return closed_ || !q_.empty(); });
        return take();
    }
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(m_);
        return q_.size();
    }
private:
    std::optional<T> take() {
        if (q_.empty()) return std::nullopt;
        std::optional<T> v(std::move(q_.front()));
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }
    mutable std::mutex m_;
    std::condition_variable not_empty_, not_full_;
    std::deque<T> q_;
    size_t max_;
    bool closed_ = false;
};

// Processor count (at least 1).
size_t cpu_count();

}  // namespace base
