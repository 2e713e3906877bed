// Counts the bytes the process holds through operator new, and their peak since the last
// reset, so that a benchmark can tell the receiver's own memory from what the process
// held before (freed heap that the allocator keeps hides growth from the resident-set
// figures). Include in exactly one source file of a benchmark program: it replaces the
// global operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heap_meter {

inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};

inline void add(std::size_t n) {
    const std::int64_t now = live.fetch_add(static_cast<std::int64_t>(n)) + static_cast<std::int64_t>(n);
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
inline void sub(std::size_t n) { live.fetch_sub(static_cast<std::int64_t>(n)); }

// The peak starts over from what is held now.
inline void reset_peak() { peak.store(live.load()); }
inline double live_mb() { return static_cast<double>(live.load()) / (1 << 20); }
inline double peak_mb() { return static_cast<double>(peak.load()) / (1 << 20); }

// Each block carries its size in a header of `align` bytes (at least 16).
inline void* allocate(std::size_t n, std::size_t align) {
    align = align < 16 ? 16 : align;
    void* base = align == 16 ? std::malloc(n + align) : std::aligned_alloc(align, (n + align + align - 1) / align * align);
    if (!base) throw std::bad_alloc();
    auto* user = static_cast<unsigned char*>(base) + align;
    reinterpret_cast<std::size_t*>(user)[-1] = n;
    reinterpret_cast<std::size_t*>(user)[-2] = align;
    add(n);
    return user;
}
inline void release(void* p) noexcept {
    if (!p) return;
    auto* user = static_cast<unsigned char*>(p);
    const std::size_t n = reinterpret_cast<std::size_t*>(user)[-1];
    const std::size_t align = reinterpret_cast<std::size_t*>(user)[-2];
    sub(n);
    std::free(user - align);
}

}  // namespace heap_meter

void* operator new(std::size_t n) { return heap_meter::allocate(n, 16); }
void* operator new[](std::size_t n) { return heap_meter::allocate(n, 16); }
void* operator new(std::size_t n, std::align_val_t a) { return heap_meter::allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return heap_meter::allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return heap_meter::allocate(n, 16);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { heap_meter::release(p); }
void operator delete[](void* p) noexcept { heap_meter::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_meter::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_meter::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap_meter::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap_meter::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap_meter::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap_meter::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_meter::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_meter::release(p); }
