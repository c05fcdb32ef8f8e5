// Every replaceable form of the global operator new and delete, defined through two functions
// that the including file defines first: `replaced_new(n, align)` (align 0 for the default; throws
// std::bad_alloc to refuse) and `replaced_delete(p)`. The nothrow forms turn a refusal into null.
// Included once per binary (or preloaded library) that replaces the allocator.
#pragma once

#include <cstddef>
#include <new>

void* operator new(std::size_t n) { return replaced_new(n, 0); }
void* operator new[](std::size_t n) { return replaced_new(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return replaced_new(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return replaced_new(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return replaced_new(n, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return replaced_new(n, static_cast<std::size_t>(a));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
    return operator new(n, a, t);
}
void operator delete(void* p) noexcept { replaced_delete(p); }
void operator delete[](void* p) noexcept { replaced_delete(p); }
void operator delete(void* p, std::size_t) noexcept { replaced_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { replaced_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { replaced_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { replaced_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { replaced_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { replaced_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { replaced_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { replaced_delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { replaced_delete(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { replaced_delete(p); }
