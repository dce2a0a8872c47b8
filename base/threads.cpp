/*
 * Runs work on threads and carries each task's failure to where it can be handled. A pool task
 * goes from submit() through a mutex-guarded queue to a worker, and its exception comes back in
 * the future. parallel_for() uses its own short-lived threads and rethrows in the caller, while
 * start_thread() has no one to tell and logs instead. Event is a flag under a mutex that waiters
 * can sleep on.
 */
#include "base/threads.h"

#include <atomic>
#include <deque>
#include <exception>
#include <string>

#include "base/log.h"

namespace base {

void Event::set() {
    {
        std::lock_guard<std::mutex> lock(m_);
        set_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
}

bool Event::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate is tested before sleeping and after each wake-up, so an event already set
    // returns at once and a spurious wake-up doesn't end the wait.
    cv_.wait_for(lock, d, [this] { return set_; });
    return set_;
}

struct ThreadPool::Impl {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::packaged_task<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;

    void work() {
        for (;;) {
            std::packaged_task<void()> task;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [this] { return stopping || !queue.empty(); });
                if (queue.empty()) return;  // stopping and drained
                // Moved out under the lock so that the task itself runs unlocked and other workers
                // can keep taking from the queue.
                task = std::move(queue.front());
                queue.pop_front();
            }
            // packaged_task stores the task's exception in its future.
            task();
        }
    }
};

ThreadPool::ThreadPool(size_t n) : impl_(std::make_unique<Impl>()) {
    if (n == 0) n = 1;
    impl_->threads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        impl_->threads.emplace_back([impl = impl_.get()] {
            try {
                impl->work();
            } catch (...) {
                log_current_exception("thread pool worker failed");
            }
        });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->stopping = true;
    }
    impl_->cv.notify_all();
    // Workers hold a raw pointer to Impl, so they must all end before impl_ is freed.
    for (auto& t : impl_->threads) t.join();
}

std::future<void> ThreadPool::submit(std::function<void()> task) {
    std::packaged_task<void()> pt(std::move(task));
    std::future<void> f = pt.get_future();
    {
        std::lock_guard<std::mutex> lock(impl_->m);
        impl_->queue.push_back(std::move(pt));
    }
    impl_->cv.notify_one();
    return f;
}

size_t ThreadPool::size() const { return impl_->threads.size(); }

void parallel_for(size_t n, size_t workers, const std::function<void(size_t)>& body) {
    if (n == 0) return;
    if (workers == 0) workers = 1;
    if (workers > n) workers = n;
    std::atomic<size_t> next{0};
    std::mutex err_m;
    // n is above every valid index, so the first failure is always recorded.
    size_t err_index = n;
    std::exception_ptr err;
    auto loop = [&] {
        for (;;) {
            size_t i = next.fetch_add(1);
            if (i >= n) return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(err_m);
                // If 7 fails, then 2, then 5, index 2's exception is kept.
                if (i < err_index) {
                    err_index = i;
                    err = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) threads.emplace_back(loop);
    // The caller is a worker too: 4 workers means 3 new threads.
    loop();
    for (auto& t : threads) t.join();
    if (err) std::rethrow_exception(err);
}

std::thread start_thread(std::string_view what, std::function<void()> body) {
    // The text is copied because the view's characters may be gone when the thread fails.
    return std::thread([context = std::string(what) + " failed", body = std::move(body)] {
        try {
            body();
        } catch (...) {
            log_current_exception(context);
        }
    });
}

size_t cpu_count() {
    unsigned n = std::thread::hardware_concurrency();
    // The standard lets hardware_concurrency() return 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

}  // namespace base
