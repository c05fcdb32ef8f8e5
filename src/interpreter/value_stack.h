// A context's value stack: a growable array of values with the small vector-like surface the
// interpreter and its tests use, plus raw access for the dispatch loop, which keeps the top
// pointer in a register and writes it back whenever control leaves the loop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "vesk/value.h"

namespace vesk {

class ValueStack {
public:
    ValueStack() = default;
    ValueStack(const ValueStack&) = delete;
    ValueStack& operator=(const ValueStack&) = delete;
    ~ValueStack() {
        clear();
        ::operator delete(data_, std::align_val_t{alignof(Value)});
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Value& operator[](std::size_t i) { return data_[i]; }
    const Value& operator[](std::size_t i) const { return data_[i]; }
    Value& back() { return data_[size_ - 1]; }
    const Value& back() const { return data_[size_ - 1]; }
    Value& front() { return data_[0]; }
    const Value& front() const { return data_[0]; }
    Value* begin() { return data_; }
    Value* end() { return data_ + size_; }
    const Value* begin() const { return data_; }
    const Value* end() const { return data_ + size_; }

    void push_back(Value v) {
        if (size_ == capacity_) grow();
        new (data_ + size_) Value(std::move(v));
        ++size_;
    }
    void pop_back() { data_[--size_].~Value(); }
    // Drops values from the top until `n` remain.
    void truncate(std::size_t n) {
        while (size_ > n) pop_back();
    }
    void clear() { truncate(0); }

    // Raw access for the dispatch loop.
    Value* data() { return data_; }
    std::size_t capacity() const { return capacity_; }
    void set_size(std::size_t n) { size_ = static_cast<std::uint32_t>(n); }
    // Room for `n` values in all, so that pushing up to there allocates nothing.
    void reserve(std::size_t n) {
        while (capacity_ < n) grow();
    }
    // Doubles the room, moving the values over. The room is counted in 32 bits, which keeps a
    // context small; a stack past that many values (64 GB of them) fails as memory does.
    void grow() {
        const std::size_t room = std::max<std::size_t>(16, std::size_t{capacity_} * 2);
        if (room > UINT32_MAX) throw std::bad_alloc();
        auto* fresh = static_cast<Value*>(::operator new(room * sizeof(Value), std::align_val_t{alignof(Value)}));
        for (std::size_t i = 0; i < size_; ++i) {
            new (fresh + i) Value(std::move(data_[i]));
            data_[i].~Value();
        }
        ::operator delete(data_, std::align_val_t{alignof(Value)});
        data_ = fresh;
        capacity_ = static_cast<std::uint32_t>(room);
    }

private:
    Value* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

}  // namespace vesk
