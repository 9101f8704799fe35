#include "poller/reply_readers.h"

#include <algorithm>
#include <system_error>

unsigned ReplyReaders::defaultCount() {
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    return std::min(cores - 1, kMaxReaders);
}

ReplyReaders::ReplyReaders(std::function<void(size_t)> read, std::atomic<size_t>& queuedBytes,
                           unsigned wanted)
    : read_(std::move(read)), queuedBytes_(queuedBytes), wanted_(wanted) {
    for (unsigned i = 0; i < wanted_; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error& e) {
            startError_ = e.code().value();
            break;
        }
    }
}

// A sleeping reader is woken only when the readers awake have more than a few replies each to
// read: an event loop ends its exchanges in bursts, and a wake-up for every reply cost the loop
// a system call and a reader a sleep and a switch for each of them.
void ReplyReaders::add(size_t index, size_t bytes) {
    if (threads_.empty()) return read_(index);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One reply always waits, however large: the readers are never left idle.
        if (queue_.empty() || queuedBytes_.load() + bytes <= kMaxQueuedReplyBytes) {
            queuedBytes_.fetch_add(bytes);
            queue_.push_back({index, bytes});
            size_t awake = threads_.size() - sleeping_;
            if (sleeping_ > 0 && queue_.size() > awake * kRepliesPerAwakeReader) {
                --sleeping_;
                ++wakes_;
                ready_.notify_one();
            }
            return;
        }
    }
    read_(index);
}

size_t ReplyReaders::sleeping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeping_;
}

void ReplyReaders::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void ReplyReaders::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        // A reader sleeps only once the queue is empty, so a reply queued without a wake-up
        // always has an awake reader to read it.
        while (!queue_.empty()) {
            Waiting next = queue_.front();
            queue_.pop_front();
            lock.unlock();
            read_(next.index);
            queuedBytes_.fetch_sub(next.bytes);
            lock.lock();
        }
        if (done_) return;
        ++sleeping_;
        ready_.wait(lock, [this] { return done_ || wakes_ > 0; });
        // Woken by add, which counted this reader awake already; or by finish.
        if (wakes_ > 0)
            --wakes_;
        else
            --sleeping_;
    }
}
