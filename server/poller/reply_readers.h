// The threads that read the replies of ended exchanges beside the event loops.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Reads the replies of ended exchanges on a few threads beside the event loop: reading is the
// part of a cycle that costs processor time rather than waiting, and each device's reading is
// its own. The poller forks nothing, so threads are safe here.
// A thread that cannot be created (the service's process limit reached, by a flood of
// connection children for instance) is no reason to stop polling: the readers that started
// share the work, and with none the event loop reads each reply itself.
class ReplyReaders {
  public:
    // Threads that read replies while the event loop waits for more.
    static constexpr unsigned kMaxReaders = 4;
    // Replies that wait for a reader at most (each about 10 KB); see add.
    static constexpr size_t kMaxQueuedReplies = 512;
    // Replies queued per awake reader before another one is woken.
    static constexpr size_t kRepliesPerAwakeReader = 4;

    // read(index) is called once for each index added, on a reader's thread or, when the
    // readers are behind or none could start, on the thread that adds it. wanted: how many
    // readers to start; by default one fewer than the cores, at most kMaxReaders.
    explicit ReplyReaders(std::function<void(size_t)> read, unsigned wanted = defaultCount());
    ~ReplyReaders() { finish(); }
    ReplyReaders(const ReplyReaders&) = delete;
    ReplyReaders& operator=(const ReplyReaders&) = delete;
    static unsigned defaultCount();
    unsigned wanted() const { return wanted_; }
    unsigned started() const { return static_cast<unsigned>(threads_.size()); }
    // The errno of the thread that could not be created; 0 when all were.
    int startError() const { return startError_; }
    // A reply waits in the queue for a reader; once the readers are that far behind (a large
    // fleet's loops on a busy machine end exchanges faster than four readers read them), the
    // loop that ended it reads it itself: the replies waiting stay bounded, 650 MB of them at
    // 100 000 devices otherwise, and the loop slows down as the readers do.
    void add(size_t index);
    // Reads what is queued and ends the threads.
    void finish();
    // The readers waiting for a reply to read.
    size_t sleeping();

  private:
    void work();

    std::function<void(size_t)> read_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<size_t> queue_;
    size_t sleeping_ = 0;  // readers waiting that no wake-up is owed to
    size_t wakes_ = 0;     // wake-ups owed to sleeping readers
    bool done_ = false;
    unsigned wanted_ = 0;
    int startError_ = 0;
    std::vector<std::thread> threads_;
};
