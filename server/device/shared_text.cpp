#include "device/shared_text.h"

#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

namespace {

using Entry = SharedText::Entry;

// The table in shards, each with its own lock: the reply readers of a large fleet make texts on
// several threads at once.
constexpr size_t kShards = 16;

struct Shard {
    std::mutex mutex;
    std::vector<Entry*> buckets = std::vector<Entry*>(64, nullptr);
    size_t entries = 0;

    Entry** slot(size_t hash) { return &buckets[(hash / kShards) % buckets.size()]; }

    void grow() {
        std::vector<Entry*> old(buckets.size() * 2, nullptr);
        old.swap(buckets);
        for (Entry* head : old)
            while (head != nullptr) {
                Entry* next = head->next;
                Entry** s = slot(head->hash);
                head->next = *s;
                *s = head;
                head = next;
            }
    }
};

// Never destroyed: a reading may outlive every static at the process's end.
Shard* shards() {
    static Shard* all = new Shard[kShards];
    return all;
}

Shard& shardOf(size_t hash) {
    return shards()[hash % kShards];
}

}  // namespace

SharedText::SharedText(std::string_view text) {
    if (text.size() <= kInlineMax) {
        bits_ = (static_cast<uint64_t>(text.size()) << 1) | 1;
        std::memcpy(reinterpret_cast<char*>(&bits_) + 1, text.data(), text.size());
        return;
    }
    size_t hash = std::hash<std::string_view>()(text);
    Shard& shard = shardOf(hash);
    std::lock_guard<std::mutex> lock(shard.mutex);
    Entry** head = shard.slot(hash);
    Entry* found = *head;
    while (found != nullptr &&
           (found->hash != hash || std::string_view(found->text, found->size) != text))
        found = found->next;
    if (found != nullptr) {
        found->holders.fetch_add(1, std::memory_order_relaxed);
    } else {
        void* room = std::malloc(offsetof(Entry, text) + text.size() + 1);
        if (room == nullptr) throw std::bad_alloc();
        found = static_cast<Entry*>(room);
        found->hash = hash;
        found->size = static_cast<uint32_t>(text.size());
        new (&found->holders) std::atomic<uint32_t>(1);
        std::memcpy(found->text, text.data(), text.size());
        found->text[text.size()] = '\0';
        if (shard.entries >= shard.buckets.size()) {
            shard.grow();
            head = shard.slot(hash);
        }
        found->next = *head;
        *head = found;
        ++shard.entries;
    }
    bits_ = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(found));
}

void SharedText::retain() const {
    if (!inline_()) entry()->holders.fetch_add(1, std::memory_order_relaxed);
}

// The last holder alone takes the lock: a count falls to zero only under its shard's lock, and
// a new holder finds an entry only under it, so no entry is found while it is being freed.
void SharedText::release() {
    if (inline_()) return;
    Entry* e = const_cast<Entry*>(entry());
    bits_ = kEmpty;
    uint32_t holders = e->holders.load(std::memory_order_relaxed);
    while (holders > 1)
        if (e->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_acq_rel))
            return;
    Shard& shard = shardOf(e->hash);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (e->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Entry** link = shard.slot(e->hash);
    while (*link != e) link = &(*link)->next;
    *link = e->next;
    --shard.entries;
    e->holders.~atomic();
    std::free(e);
}

size_t SharedText::entriesHeld() {
    size_t held = 0;
    for (size_t i = 0; i < kShards; ++i) {
        std::lock_guard<std::mutex> lock(shards()[i].mutex);
        held += shards()[i].entries;
    }
    return held;
}
