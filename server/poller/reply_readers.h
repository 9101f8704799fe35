// The threads that read the replies of ended exchanges beside the event loops.
#pragma once

#include <atomic>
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
    // The bytes of replies that wait for a reader at most, over every round under way (an
    // Avalon's joined reply is about 11 KB); see add.
    static constexpr size_t kMaxQueuedReplyBytes = 1 << 20;
    // Replies queued per awake reader before another one is woken.
    static constexpr size_t kRepliesPerAwakeReader = 4;

    // read(index) is called once for each index added, on a reader's thread or, when the
    // readers are behind or none could start, on the thread that adds it. queuedBytes: the
    // bytes of replies waiting, shared by the readers of every round under way. wanted: how
    // many readers to start; by default one fewer than the cores, at most kMaxReaders.
    ReplyReaders(std::function<void(size_t)> read, std::atomic<size_t>& queuedBytes,
                 unsigned wanted = defaultCount());
    ~ReplyReaders() { finish(); }
    ReplyReaders(const ReplyReaders&) = delete;
    ReplyReaders& operator=(const ReplyReaders&) = delete;
    static unsigned defaultCount();
    unsigned wanted() const { return wanted_; }
    unsigned started() const { return static_cast<unsigned>(threads_.size()); }
    // The errno of the thread that could not be created; 0 when all were.
    int startError() const { return startError_; }
    // A reply of bytes waits in the queue for a reader; once the replies waiting hold
    // kMaxQueuedReplyBytes (the loops end exchanges faster than the readers read them: a burst
    // of replies, a busy machine, two rounds at once), the loop that ended it reads it itself.
    // The replies waiting then cost the same at any fleet size (15 MB of them at 10 000
    // devices, 650 MB at 100 000 otherwise), and the loop slows down as the readers do,
    // leaving the replies behind it in the sockets.
    void add(size_t index, size_t bytes);
    // Reads what is queued and ends the threads.
    void finish();
    // The readers waiting for a reply to read.
    size_t sleeping();

  private:
    struct Waiting {
        size_t index, bytes;
    };
    void work();

    std::function<void(size_t)> read_;
    std::atomic<size_t>& queuedBytes_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Waiting> queue_;
    size_t sleeping_ = 0;  // readers waiting that no wake-up is owed to
    size_t wakes_ = 0;     // wake-ups owed to sleeping readers
    bool done_ = false;
    unsigned wanted_ = 0;
    int startError_ = 0;
    std::vector<std::thread> threads_;
};
