// An execution context: one strand of execution with its own value stack, call stack and
// instruction pointer. Internal to the interpreter; a host sees only `ExecutionContext` by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "interpreter/value_stack.h"
#include "vesk/host.h"

namespace vesk {

// The shape of a group of execution contexts: how a waiting context's branches end.
enum class GroupKind : std::uint8_t { Sequence = 0, Parallel = 1, Race = 2 };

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
constexpr std::size_t block_bytes(std::size_t n) {
    return n == 0 ? 0 : (n + sizeof(std::size_t) + 15) & ~std::size_t{15};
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

// One strand of execution. A context owns its branches (`dependencies`); a branch's `parent` is
// a non-owning link, valid because branches are heap-allocated and die before their parent.
class ExecutionContext {
public:
    explicit ExecutionContext(std::size_t start, Meter* m = nullptr) : ip(start), meter(m) {}
    ~ExecutionContext();  // iterative: a deep tree of branches must not recurse per level
    ExecutionContext(const ExecutionContext&) = delete;
    ExecutionContext& operator=(const ExecutionContext&) = delete;

    // The fields are ordered so that none needs padding: a waiting strand is mostly this.
    std::uint64_t id = 0;  // given by the interpreter, never reused within it
    std::vector<StackFrame> call_stack;
    ValueStack stack;  // the top is the back
    std::size_t ip;
    std::vector<std::unique_ptr<ExecutionContext>> dependencies;
    ExecutionContext* parent = nullptr;
    std::optional<std::uint32_t> current_callable;
    // The callable `current_callable` names, so that a poll needs no lookup in the map that owns
    // it. Set and cleared together with `current_callable`.
    Callable* current_ptr = nullptr;
    // Where the context's memory is counted (none for a context made outside an interpreter), and
    // the bytes charged there for its own storage: itself, its stack's and lists' capacities.
    // The strings on its stack are counted apart, and all of it is given back when it dies.
    Meter* meter = nullptr;
    std::size_t charged = 0;
    // For a branch: its place in the list of the parallel or race call that started it, and
    // that call's address in the parent (kNoOrigin for none); an error names the group calls
    // that led to it from these.
    static constexpr std::uint32_t kNoOrigin = UINT32_MAX;
    std::uint32_t branch = 0;
    std::uint32_t origin = kNoOrigin;
    bool active = true;
    GroupKind dependency_type = GroupKind::Sequence;
    bool native_proxy = false;
    // Set when the current callable's poll failed: the context then went on past its Call, so
    // the next native Call it reaches must start afresh rather than poll that old callable.
    bool callable_failed = false;
    bool yielded = false;  // paused by a Yield since it last ran

    void clear_current_callable() {
        current_callable.reset();
        current_ptr = nullptr;
        callable_failed = false;
    }

    std::size_t stack_offset() const { return call_stack.empty() ? 0 : call_stack.back().stack_offset; }
    void make_sequential() { dependency_type = GroupKind::Sequence; }
    void make_parallel() { dependency_type = GroupKind::Parallel; }
    void make_race() { dependency_type = GroupKind::Race; }
    void finalize() { active = false; }
    void set_native_proxy() { native_proxy = true; }
    void add_dependency(std::unique_ptr<ExecutionContext> child);
};

}  // namespace vesk
