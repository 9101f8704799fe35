// A device's text in the room of one pointer: a fleet's readings repeat the same few texts
// (pool URLs, users, firmware builds, models, "Alive") across every device, and hold them for
// the poller's whole life, so each distinct text is kept once and shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

// An immutable text. Up to seven bytes are held in the handle itself (most states, statuses,
// windows and places: "S", "Alive", "5s", "in"), without any allocation; a longer one is one
// entry of a table shared by every thread, counted by its holders and freed with the last, so
// a text that no device sends any more does not stay.
class SharedText {
  public:
    // One long text of the table.
    struct Entry {
        Entry* next;  // in its bucket
        size_t hash;
        uint32_t size;
        mutable std::atomic<uint32_t> holders;
        char text[1];
    };

    SharedText() noexcept = default;
    SharedText(std::string_view text);   // NOLINT(google-explicit-constructor)
    SharedText(const std::string& text)  // NOLINT(google-explicit-constructor)
        : SharedText(std::string_view(text)) {}
    SharedText(const char* text)  // NOLINT(google-explicit-constructor)
        : SharedText(std::string_view(text)) {}
    SharedText(const SharedText& other) noexcept : bits_(other.bits_) { retain(); }
    SharedText(SharedText&& other) noexcept : bits_(other.bits_) { other.bits_ = kEmpty; }
    SharedText& operator=(const SharedText& other) noexcept {
        SharedText copy(other);
        swap(copy);
        return *this;
    }
    SharedText& operator=(SharedText&& other) noexcept {
        SharedText moved(std::move(other));
        swap(moved);
        return *this;
    }
    SharedText& operator=(std::string_view text) { return *this = SharedText(text); }
    SharedText& operator=(const std::string& text) { return *this = SharedText(text); }
    SharedText& operator=(const char* text) { return *this = SharedText(text); }
    ~SharedText() { release(); }

    void swap(SharedText& other) noexcept { std::swap(bits_, other.bits_); }

    std::string_view view() const {
        if (inline_()) return {reinterpret_cast<const char*>(&bits_) + 1, (bits_ & 0xFF) >> 1};
        const Entry* e = entry();
        return {e->text, e->size};
    }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    std::string str() const { return std::string(view()); }
    const char* data() const { return view().data(); }
    size_t size() const { return view().size(); }
    bool empty() const { return bits_ == kEmpty; }
    void clear() { *this = SharedText(); }

    friend bool operator==(const SharedText& a, const SharedText& b) {
        // One text is one entry, and a short one is always inline: equal handles, equal texts.
        return a.bits_ == b.bits_;
    }
    friend bool operator!=(const SharedText& a, const SharedText& b) { return !(a == b); }
    friend bool operator<(const SharedText& a, const SharedText& b) { return a.view() < b.view(); }
    friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
    friend bool operator!=(const SharedText& a, std::string_view b) { return a.view() != b; }
    friend bool operator==(std::string_view a, const SharedText& b) { return a == b.view(); }
    friend bool operator!=(std::string_view a, const SharedText& b) { return a != b.view(); }
    friend bool operator<(const SharedText& a, std::string_view b) { return a.view() < b; }
    friend bool operator<(std::string_view a, const SharedText& b) { return a < b.view(); }
    friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
    friend bool operator!=(const SharedText& a, const std::string& b) { return a.view() != b; }
    friend bool operator==(const std::string& a, const SharedText& b) { return a == b.view(); }
    friend bool operator!=(const std::string& a, const SharedText& b) { return a != b.view(); }
    friend bool operator<(const SharedText& a, const std::string& b) { return a.view() < b; }
    friend bool operator<(const std::string& a, const SharedText& b) { return a < b.view(); }
    friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
    friend bool operator!=(const SharedText& a, const char* b) { return a.view() != b; }
    friend bool operator==(const char* a, const SharedText& b) { return a == b.view(); }
    friend bool operator!=(const char* a, const SharedText& b) { return a != b.view(); }
    friend bool operator<(const SharedText& a, const char* b) { return a.view() < b; }
    friend bool operator<(const char* a, const SharedText& b) { return a < b.view(); }
    friend std::string operator+(const std::string& a, const SharedText& b) {
        return std::string(a).append(b.view());
    }
    friend std::string operator+(const SharedText& a, const std::string& b) {
        return a.str().append(b);
    }
    friend std::string operator+(const char* a, const SharedText& b) {
        return std::string(a).append(b.view());
    }
    friend std::string operator+(const SharedText& a, const char* b) { return a.str().append(b); }
    friend std::string operator+(const SharedText& a, const SharedText& b) {
        return a.str().append(b.view());
    }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& text) {
        return out << text.view();
    }

    // Distinct long texts held at this moment, for the tests and the benchmarks.
    static size_t entriesHeld();

  private:
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the inline form keeps its length in the handle's first byte");
    static constexpr uint64_t kEmpty = 1;  // inline, of length 0
    static constexpr size_t kInlineMax = 7;

    bool inline_() const { return (bits_ & 1) != 0; }
    // The handle is the entry's address itself when its low bit is clear (entries are
    // aligned), so it converts back through an integer of a pointer's width.
    static_assert(sizeof(std::uintptr_t) == sizeof(uint64_t), "a handle holds an address");
    const Entry* entry() const {
        return reinterpret_cast<const Entry*>(static_cast<std::uintptr_t>(bits_));
    }
    void retain() const;
    void release();

    uint64_t bits_ = kEmpty;
};
