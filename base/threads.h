// Threads: a settable event (the cancel event of every long operation), a fixed thread pool,
// and the rule that no exception ever escapes a thread body.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// Processor count (at least 1).
size_t cpu_count();

}  // namespace base
