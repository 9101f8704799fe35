// The listening socket of rigwarden and its loop: one child process per connection, reaped
// when it ends, a bound on each client address's connections, and the poller's supervision.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// Connections the kernel holds until the parent accepts them: 128, the long-standing
// SOMAXCONN, absorbs bursts of reconnecting clients that 10 would leave in SYN retransmission.
constexpr int kListenBacklog = 128;

// The listener's address when none is given: every IPv4 address of the host.
constexpr uint32_t kListenEveryAddress = 0;

// Opens the listening socket on port of address (host byte order) and serves connections for
// ever; ends the process with status 1 when the socket cannot be set up or becomes unusable.
[[noreturn]] void runHttpServer(int32_t port, uint32_t address = kListenEveryAddress);

// What the accept loop does after an error: go on at once (the error concerns one connection
// or a passing signal), go on after a short pause (a shortage of descriptors or memory), or
// end the process (the listening socket itself is unusable).
enum class AcceptErrorAction { Retry, Pause, Fatal };
AcceptErrorAction classifyAcceptError(int err);

// Connections that one client IPv4 address may hold at once; the parent closes the excess at
// once, without a fork. The unit's process limit (TasksMax=512) is shared by every client,
// so one address must never hold more than a small part of it: 64 leaves that room for seven
// more such clients and the service's own processes. It still stays far above what anyone
// honest needs: a browser opens at most six connections to a host, Prometheus one, and a
// site's gateway, which shows all its operators as one address, or the benchmark's 32
// parallel clients, stay well below it even counting children that have answered and are
// not reaped yet.
constexpr int kMaxConnectionsPerClient = 64;
// At most one warning about an address's excess connections in this long, so that a client
// that keeps trying cannot fill the console.
constexpr std::chrono::seconds kExcessWarningInterval{10};
// The longest the loop sleeps in poll: reaping and the poller's channel never wait longer.
constexpr int kLoopWakeMillis = 1000;

// At most one line per kind of error (a failed accept, a failed fork) in this long, so that a
// shortage that fails every connection cannot fill the console: hundreds a second otherwise.
constexpr std::chrono::seconds kErrorLineInterval{1};

// Descriptors the parent wants for itself beside the poller's: its own (standard streams, the
// log writer's, the listening socket, the poller's channel, a snapshot, the reserve) and the
// connections between their accept and their fork.
constexpr size_t kParentDescriptors = 32;

// Occurrences of one kind of error: the first is reported at once, those that follow within
// kErrorLineInterval are held back and counted into the next line that is due.
class ErrorTally {
  public:
    using Clock = std::chrono::steady_clock;
    // Counts one occurrence at now; returns how many the line due now stands for (this one and
    // those held back), or 0 when no line is due yet.
    uint64_t note(Clock::time_point now);
    // The count held back, when a line for it is due at now; else 0.
    uint64_t due(Clock::time_point now);
    bool holding() const { return held_ > 0; }

  private:
    uint64_t take(Clock::time_point now);
    bool reported_ = false;
    Clock::time_point last_{};
    uint64_t held_ = 0;
};

// Ends the calling thread's restartable-sequences registration, which glibc makes for every
// thread: the kernel writes the thread's CPU into that area after each preemption, and in the
// parent, whose pages every fork write-protects, that write cost a copy-on-write fault per
// connection. The parent never asks which CPU it runs on; sched_getcpu still answers, by the
// system call. True when it was registered and no longer is.
bool dropRestartableSequences();

// Memory that no fork copies (MADV_DONTFORK), for what only the parent uses: the kernel
// leaves its pages out of each child, so a fork neither copies their mapping nor
// write-protects them, and the parent's writes after a fork take no copy-on-write fault.
// Only the parent may touch it: in a child it is not mapped. Whole pages; throws
// std::bad_alloc when none are left.
void* parentOnlyMap(size_t bytes);
void parentOnlyUnmap(void* memory, size_t bytes);

template <typename T>
struct ParentOnlyAllocator {
    using value_type = T;
    ParentOnlyAllocator() = default;
    template <typename U>
    ParentOnlyAllocator(const ParentOnlyAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(parentOnlyMap(count * sizeof(T))); }
    void deallocate(T* memory, size_t count) { parentOnlyUnmap(memory, count * sizeof(T)); }
    bool operator==(const ParentOnlyAllocator&) const { return true; }
    bool operator!=(const ParentOnlyAllocator&) const { return false; }
};

// 32-bit keys to 32-bit values by open addressing, in memory that no fork copies: finding,
// adding and removing cost a few instructions whatever the number of entries, and memory is
// allocated only when the table grows past three quarters full (never in a steady state).
class FlatTable {
  public:
    explicit FlatTable(size_t capacity);  // rounded up to a power of two
    uint32_t* find(uint32_t key);
    const uint32_t* find(uint32_t key) const;
    // The key's value, added as 0 when the key is new.
    uint32_t& operator[](uint32_t key);
    void erase(uint32_t key);
    size_t size() const { return size_; }
    template <typename F>
    void forEach(F f) const {
        for (const Slot& slot : slots_)
            if (slot.used) f(slot.key, slot.value);
    }

  private:
    struct Slot {
        uint32_t key;
        uint32_t value;
        bool used;
    };
    size_t home(uint32_t key) const;
    size_t slotOf(uint32_t key) const;  // the key's slot, or the free one where it would go
    void grow();
    std::vector<Slot, ParentOnlyAllocator<Slot>> slots_;
    size_t size_ = 0;
};

// The connection children of each client address, counted from the fork to the reaping.
class ClientConnections {
  public:
    using Clock = std::chrono::steady_clock;
    ClientConnections();
    // True when address already holds kMaxConnectionsPerClient connections.
    bool full(uint32_t address) const;
    void add(pid_t child, uint32_t address);
    // Forgets the child; a pid that is not a connection child is ignored.
    void remove(pid_t child);
    // True when a warning about address is due at now (at most one per
    // kExcessWarningInterval), and notes it as given.
    bool warningDue(uint32_t address, Clock::time_point now);
    // How many addresses hold a connection.
    size_t addresses() const;
    // How many connection children there are, and a signal sent to each.
    size_t count() const;
    void signalAll(int signal) const;

  private:
    // Each child's address, and each address's count: the parent writes both after every
    // fork and reap, in pages that are never the children's, so those writes cost no fault,
    // and a lookup is no scan of the live children.
    FlatTable children_;
    FlatTable perAddress_;
    std::unordered_map<uint32_t, Clock::time_point> warned_;
};
