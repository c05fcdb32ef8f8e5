// An execution context: one strand of execution with its own value stack, call stack and
// instruction pointer. Internal to the interpreter; a host sees only `ExecutionContext` by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <iterator>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "interpreter/value_stack.h"
#include "vesk/host.h"
#include "vesk/interpreter.h"

namespace vesk {

// The shape of a group of execution contexts: how a waiting context's branches end. The same
// enumeration a host sees as a strand's mode.
using GroupKind = StrandMode;
static_assert(static_cast<int>(GroupKind::Sequence) == 0 && static_cast<int>(GroupKind::Parallel) == 1 &&
              static_cast<int>(GroupKind::Race) == 2, "saved states record the kind by these numbers");

// The bytes an interpreter's run-time data holds, and the host's request to interrupt it. Kept on
// the heap and shared with the contexts, which give back what they hold when they die, so that
// the interpreter stays movable and another thread (or a signal handler) can reach it.
struct Meter {
    std::atomic<std::size_t> bytes{0};  // written only by the thread that runs the interpreter
    std::atomic<bool> interrupt{false};

    // Plain loads and stores: one writer, so no read-modify-write (and no lock) is needed.
    void add(std::size_t n) { bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void sub(std::size_t n) { bytes.store(bytes.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }
};

// What the allocator takes for a block of `n` bytes: a header, rounded up to a 16-byte grain.
// Sizes a script or a saved state controls can be absurd: they saturate at SIZE_MAX, which no
// memory check lets through, instead of wrapping round to a small number that every check would.
constexpr std::size_t block_bytes(std::size_t n) {
    if (n > SIZE_MAX - 32) return SIZE_MAX;
    return n == 0 ? 0 : (n + sizeof(std::size_t) + 15) & ~std::size_t{15};
}
constexpr std::size_t times(std::size_t n, std::size_t each) {
    std::size_t product = 0;
    return __builtin_mul_overflow(n, each, &product) ? SIZE_MAX : product;
}
constexpr std::size_t plus(std::size_t a, std::size_t b) {
    std::size_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? SIZE_MAX : sum;
}

// The bytes a value holds outside its stack slot: a string's object, and its text once too long
// to live inside the object. Only from the string's room, so charging and refunding agree.
inline std::size_t heap_bytes(const Value& v) {
    if (!v.is_string()) return 0;
    static const std::size_t inside = std::string().capacity();
    const std::size_t room = v.string().capacity();
    return block_bytes(sizeof(std::string)) + (room > inside ? block_bytes(room + 1) : 0);
}

struct StackFrame {
    std::size_t return_addr;   // where the caller resumes
    std::size_t stack_offset;  // stack position of the callee's slot 0
};

// A list held by every context: the surface of a vector that the interpreter uses, one pointer
// wide (a waiting strand is mostly its context, and a context holds two of these). The size and
// room, in 32 bits, head the block of the entries; an empty list that never grew has no block.
template <class T>
class SmallList {
    static_assert(alignof(T) <= 8, "the entries follow an 8-byte header in a plain allocation");

public:
    using value_type = T;
    SmallList() = default;
    SmallList(const SmallList&) = delete;
    SmallList& operator=(const SmallList&) = delete;
    ~SmallList() {
        if (!block_) return;  // most lists of most strands
        clear();
        ::operator delete(block_);
    }

    std::size_t size() const { return block_ ? block_->size : 0; }
    std::size_t capacity() const { return block_ ? block_->capacity : 0; }
    bool empty() const { return size() == 0; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    T& back() { return data()[block_->size - 1]; }
    const T& back() const { return data()[block_->size - 1]; }
    T* begin() { return data(); }
    T* end() { return data() + size(); }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }
    std::reverse_iterator<const T*> rbegin() const { return std::reverse_iterator<const T*>(end()); }
    std::reverse_iterator<const T*> rend() const { return std::reverse_iterator<const T*>(begin()); }

    void push_back(T v) {
        if (size() == capacity()) reserve(std::max<std::size_t>(1, capacity() * 2));
        new (data() + block_->size) T(std::move(v));
        ++block_->size;
    }
    // The entry leaves the list before it is destroyed: whatever its destructor sets off finds
    // the list without it.
    void pop_back() {
        --block_->size;
        data()[block_->size].~T();
    }
    // Drops the entries from `from` to the end, the last first.
    void erase(T* from, T* to) {
        (void)to;  // always the end
        while (end() > from) pop_back();
    }
    void clear() {
        while (!empty()) pop_back();
    }
    // Room for exactly `n` entries when there is less; may throw std::bad_alloc.
    void reserve(std::size_t n) {
        if (n <= capacity()) return;
        if (n > UINT32_MAX) throw std::bad_alloc();
        auto* fresh = static_cast<Header*>(::operator new(sizeof(Header) + n * sizeof(T)));
        const std::uint32_t count = static_cast<std::uint32_t>(size());
        *fresh = Header{count, static_cast<std::uint32_t>(n)};
        T* to = reinterpret_cast<T*>(fresh + 1);
        for (std::uint32_t i = 0; i < count; ++i) {
            new (to + i) T(std::move(data()[i]));
            data()[i].~T();
        }
        ::operator delete(block_);
        block_ = fresh;
    }
    // What the allocator takes for a list with room for `n` entries.
    static constexpr std::size_t block_size(std::size_t n) {
        return n == 0 ? 0 : block_bytes(plus(sizeof(Header), times(n, sizeof(T))));
    }

private:
    struct Header {
        std::uint32_t size;
        std::uint32_t capacity;
    };
    T* data() const { return block_ ? reinterpret_cast<T*>(block_ + 1) : nullptr; }

    Header* block_ = nullptr;
};

// The values a native call was started with, which a saved state records so that the call can
// be resumed. One pointer wide: the count sits in front of the values, and no values take no
// block at all.
class StartValues {
public:
    StartValues() = default;
    // Room for `n` values, all nil; may throw std::bad_alloc.
    explicit StartValues(std::size_t n) {
        if (n == 0) return;
        if (n > UINT32_MAX) throw std::bad_alloc();
        block_ = static_cast<Header*>(::operator new(bytes_for(n)));
        block_->size = n;
        for (std::size_t i = 0; i < n; ++i) new (data() + i) Value();
    }
    explicit StartValues(std::vector<Value>&& values) : StartValues(values.size()) {
        std::move(values.begin(), values.end(), data());
    }
    StartValues(StartValues&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    StartValues& operator=(StartValues&& o) noexcept {
        if (this != &o) {
            release();
            block_ = std::exchange(o.block_, nullptr);
        }
        return *this;
    }
    ~StartValues() { release(); }

    Value* data() { return block_ ? reinterpret_cast<Value*>(block_ + 1) : nullptr; }
    const Value* begin() const { return block_ ? reinterpret_cast<const Value*>(block_ + 1) : nullptr; }
    const Value* end() const { return begin() + size(); }
    std::size_t size() const { return block_ ? block_->size : 0; }
    operator std::span<const Value>() const { return {begin(), end()}; }
    // What the block of `n` values takes from the allocator.
    static std::size_t block_size(std::size_t n) {
        return n == 0 ? 0 : block_bytes(plus(sizeof(Header), times(n, sizeof(Value))));
    }

private:
    struct alignas(Value) Header {
        std::size_t size;
    };
    static std::size_t bytes_for(std::size_t n) { return sizeof(Header) + n * sizeof(Value); }
    void release() {
        if (!block_) return;
        Value* values = data();
        for (std::size_t i = 0; i < block_->size; ++i) values[i].~Value();
        ::operator delete(block_);
        block_ = nullptr;
    }

    Header* block_ = nullptr;
};

// Where a context stands with its native call. Each state names what the call holds:
// Pending (a restored call whose callable the first pass asks the host for) has only its key;
// Running and Failed (its poll failed, and the context went on past its Call) hold the callable
// and its start values as well, until the call ends. Polled is Running for a callable that is a
// PolledCallable (src/common/polled_callable.h), told apart once when the call starts so that
// a pass polls it through poll() without asking each time; Looped is Polled for a callable whose
// class brought a loop of its own over the branches (PolledCallable::branch_loop), which a pass
// polls runs of such branches through. The states a pass polls come last.
enum class CallState : std::uint8_t { None, Pending, Running, Failed, Polled, Looped };

// The native call a context waits on, held by the context rather than in a table of the
// interpreter so that a waiting strand costs one block. The interpreter moves it from state to
// state (Machine::start_call and its neighbours), charging and refunding the start values there.
//
// Its callable, key and state, with the context's flags in its tail padding, fill 16 bytes at a
// 16-byte offset in the context: all that a pass reads to poll it, and so one cache line per
// poll, the context being 16-byte aligned like every allocation.
struct NativeCall {
    StartValues args;        // the values it was started with, which a save records
    std::unique_ptr<Callable> callable;
    std::uint32_t key = 0;   // the order the calls were started in
    CallState state = CallState::None;

    bool running() const { return state == CallState::Running || polled(); }
    // Whether a pass polls it through PolledCallable::poll() (or its class's loop).
    bool polled() const { return state >= CallState::Polled; }
    // Whether the context has a call it still owes the host an end for (a terminate or release).
    bool held() const { return state != CallState::None; }
};

// One strand of execution. A context owns its branches (`dependencies`); a branch's `parent` is
// a non-owning link, valid because branches are heap-allocated and die before their parent.
class ExecutionContext final {
public:
    explicit ExecutionContext(std::size_t start, Meter* m = nullptr) : ip(start), meter(m) {}
    ~ExecutionContext();  // iterative: a deep tree of branches must not recurse per level
    // A parallel block's branches come and go by the thousand: their blocks are kept for the
    // next ones (common/spare_blocks.h). The class is final: every block is of its size.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
    // Gives the heap the spare blocks this thread keeps (a bounded number; they go back anyway
    // when the thread ends).
    static void drop_spare_blocks() noexcept;
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    // The fields are ordered so that none needs padding: a waiting strand is mostly this, and it
    // fits a 112-byte block.
    std::uint64_t id = 0;  // given by the interpreter, never reused within it
    SmallList<StackFrame> call_stack;
    ValueStack stack;  // the top is the back
    std::size_t ip;
    SmallList<std::unique_ptr<ExecutionContext>> dependencies;
    ExecutionContext* parent = nullptr;
    // Where the context's memory is counted (none for a context made outside an interpreter), and
    // the bytes charged there for its own storage (Machine::own_bytes). The strings on its stack
    // are counted apart, and all of it is given back when it dies.
    Meter* meter = nullptr;
    std::size_t charged = 0;
    // The fields below share the call's tail padding.
    [[no_unique_address]] NativeCall call;
    GroupKind dependency_type = GroupKind::Sequence;
    bool active : 1 = true;
    bool native_proxy : 1 = false;
    bool yielded : 1 = false;  // paused by a Yield since it last ran
    // Set when one of its branches ended since a pass last cleared the ended ones away: a pass
    // over a parallel block looks through its branches only then, not on every pass.
    bool branch_ended : 1 = false;
    // Entered by a walk over the tree that is under way (release_all). A byte of its own, in the
    // padding before `branch`: one more bit above would cost every new context a masked store.
    bool walked = false;
    // For a branch: its place in the list of the parallel or race call that started it, and
    // that call's address in the parent (kNoOrigin for none); an error names the group calls
    // that led to it from these.
    static constexpr std::uint32_t kNoOrigin = UINT32_MAX;
    std::uint32_t branch = 0;
    std::uint32_t origin = kNoOrigin;

    // Whether a pass polls the context's callable rather than running its instructions.
    bool polls() const { return call.running(); }

    std::size_t stack_offset() const { return call_stack.empty() ? 0 : call_stack.back().stack_offset; }
    void make_sequential() { dependency_type = GroupKind::Sequence; }
    void make_parallel() { dependency_type = GroupKind::Parallel; }
    void make_race() { dependency_type = GroupKind::Race; }
    void finalize() {
        active = false;
        if (parent) parent->branch_ended = true;
    }
    void set_native_proxy() { native_proxy = true; }
    void add_dependency(std::unique_ptr<ExecutionContext> child);
};

static_assert(sizeof(ExecutionContext) <= 104, "a waiting strand's context fits a 112-byte block");

// Asks for what the polls after that of branch `at` (which has two more branches after it) will
// read: a host's call is long enough to bring in the line of the context after next, and the
// callable of the next one (found through its line, asked for during the previous poll).
inline void prefetch_next_polls(const std::unique_ptr<ExecutionContext>* at) {
    __builtin_prefetch(&at[2]->call.callable);
    __builtin_prefetch(at[1]->call.callable.get());
}

}  // namespace vesk
