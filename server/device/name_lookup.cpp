#include "device/name_lookup.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "log/console_log.h"

namespace {

// Look-ups that may wait on the resolver at once. More queue: a fleet of names that all hang
// takes its look-up bound in turns rather than a thread each.
constexpr size_t kMaxLookupThreads = 32;

}  // namespace

// The look-up threads of the process, started as look-ups wait, never more than the bound. A
// thread that cannot be started leaves the look-up to those there are, or to the caller.
class LookupThreads {
  public:
    // False when no thread runs, nor can be started, to take the look-up.
    bool add(const std::shared_ptr<NameLookup>& lookup) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each waiting look-up has an idle thread of its own to take it, up to the bound.
        if (queue_.size() >= idle_ && threads_ < kMaxLookupThreads) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads_;
                ++idle_;
            } catch (const std::system_error& e) {
                if (!warned_)
                    ConsoleLog::warn("Cannot start a name look-up thread (", e.what(),
                                     "); names are looked up in line");
                warned_ = true;
                if (threads_ == 0) return false;
            }
        }
        queue_.push_back(lookup);
        ready_.notify_one();
        return true;
    }

  private:
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            ready_.wait(lock, [this] { return !queue_.empty(); });
            std::shared_ptr<NameLookup> lookup = std::move(queue_.front());
            queue_.pop_front();
            --idle_;
            lock.unlock();
            lookup->run();
            lookup.reset();
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<NameLookup>> queue_;
    size_t threads_ = 0, idle_ = 0;
    bool warned_ = false;
};

NameLookup::NameLookup(std::string name)
    : name_(std::move(name)), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::shared_ptr<NameLookup> NameLookup::start(const std::string& name) {
    // Threads live as long as the process: only processes that never fork again look names up
    // (the poller, a connection's child), so no thread is ever copied into a fork.
    static LookupThreads* threads = new LookupThreads;
    auto lookup = std::make_shared<NameLookup>(name);
    if (!threads->add(lookup)) lookup->run();
    return lookup;
}

void NameLookup::run() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    bool ok = ::getaddrinfo(name_.c_str(), nullptr, &hints, &found) == 0 && found != nullptr &&
              found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        found_ = ok;
        if (ok) std::memcpy(&address_, found->ai_addr, sizeof address_);
    }
    if (found) ::freeaddrinfo(found);
    uint64_t one = 1;
    (void)!::write(ready_.get(), &one, sizeof one);
}

bool NameLookup::result(sockaddr_in* address) {
    uint64_t count = 0;
    (void)!::read(ready_.get(), &count, sizeof count);  // drained, so it is no longer ready
    std::lock_guard<std::mutex> lock(mutex_);
    if (found_) *address = address_;
    return found_;
}
