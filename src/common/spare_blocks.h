// Blocks of one size kept when freed, for the next allocation of that size: objects that a run
// makes and frees by the thousand (a strand's context, the adapter of a host's action) then cost
// a pop and a push instead of a trip through the heap's bins, which for many blocks freed
// together is hundreds of instructions each. At most `Keep` blocks wait, so what sits idle is
// bounded; the rest go back to the heap at once. A spare block is poisoned for the address
// sanitizer but for the link it holds, so that a use after free is still reported.
//
// One per thread (thread_local): blocks go to the pool of the thread that frees them. Once the
// pool is destroyed (its thread ends), blocks freed after go straight back to the heap.
#pragma once

#include <cstddef>
#include <new>

#include "common/poison.h"

namespace vesk {

template <std::size_t Size, std::size_t Keep>
class SpareBlocks {
    static_assert(Size >= sizeof(void*), "a spare block holds the link to the next one");

public:
    SpareBlocks() = default;
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;
    ~SpareBlocks() {
        drop();
        count_ = Keep;  // full for good: what is freed from now on goes to the heap
    }

    // Gives every spare block back to the heap.
    void drop() noexcept {
        while (Spare* s = take_spare()) ::operator delete(s, Size);
    }

    // A block of Size bytes: a spare one, else the heap's (std::bad_alloc when it has none).
    void* allocate() {
        if (void* p = take_spare()) return p;
        return ::operator new(Size);
    }

    // Keeps `p` (a block of Size bytes that allocate() gave) when there is room, else frees it.
    void release(void* p) noexcept {
        if (count_ == Keep) {
            ::operator delete(p, Size);
            return;
        }
        Spare* s = ::new (p) Spare{head_};
        VESK_POISON(reinterpret_cast<char*>(p) + sizeof(Spare), Size - sizeof(Spare));
        head_ = s;
        ++count_;
    }

private:
    struct Spare {
        Spare* next;
    };

    Spare* take_spare() {
        Spare* s = head_;
        if (!s) return nullptr;
        head_ = s->next;
        --count_;
        VESK_UNPOISON(reinterpret_cast<char*>(s) + sizeof(Spare), Size - sizeof(Spare));
        return s;
    }

    Spare* head_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace vesk
