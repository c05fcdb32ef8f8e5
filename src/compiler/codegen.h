// The code generator: walks the syntax tree, resolves every name into a stack slot, a host
// property, a group or a native call, and appends instructions to one emission buffer.
//
// It never stops at the first error: every error is collected and generation goes on, so the
// host sees all of them at once. Errors of its own carry line 0 in their text, and the span of
// the offending name or call beside it. Every instruction is emitted together with the span of
// the construct that produced it; the spans become the program's line table.
//
// Chains are walked with loops, not recursion: a left spine of `+`, `==`, `and`, `or` ... and an
// `else if` ladder may be arbitrarily long, while real nesting (brackets, prefix operators,
// blocks) is bounded by the parser, so recursing into those is safe.
#pragma once

#include <array>
#include <atomic>
#include <algorithm>
#include <cstddef>
#include <new>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "frontend/ast.h"
#include "vesk/error.h"
#include "vesk/host.h"
#include "common/op.h"
#include "common/program.h"

namespace vesk {

// Storage for `n` elements mapped straight from the system and given back to it when freed. The
// chunks of a large script's emission buffer live here: freed into the C heap they would stay
// resident while the laid-out program, allocated afresh, is filled from them.
void* map_pages(std::size_t bytes);
void unmap_pages(void* p, std::size_t bytes) noexcept;

// Whether a T moves by copying its bytes, leaving nothing to destroy behind: an instruction
// does (its move copies the operand's bytes and leaves a bare Return that owns nothing).
template <class T>
inline constexpr bool kMovesByBytes = std::is_trivially_copyable_v<T>;
template <>
inline constexpr bool kMovesByBytes<Op> = true;

// An emission buffer: a list that grows in chunks of `kChunk` elements, never by moving what it
// holds. A vector that doubles holds its old and its new storage at once while it grows, which
// at the size of a large script's main program costs more than the program itself; the chunks
// are handed over one by one when the program is laid out, each freed as soon as it is moved.
// A small buffer (a group's) is one chunk, a vector that grows as usual.
//
// The chunks come from the C heap, where the next compilation finds them again without the
// system clearing fresh pages for it; a large script's buffer maps them instead (`map_chunks`).
template <class T>
class Chunked {
public:
    static constexpr std::size_t kShift = 12;
    static constexpr std::size_t kChunk = std::size_t{1} << kShift;
    static constexpr std::size_t kFirstRoom = 16;

    Chunked() = default;
    Chunked(Chunked&& o) noexcept { take(o); }
    Chunked& operator=(Chunked&& o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    ~Chunked() { clear(); }

    // From now on the chunks are mapped from the system and given back to it one by one.
    void map_chunks() { mapped_ = true; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return i < kChunk ? first_[i] : rest_[(i >> kShift) - 1][i & (kChunk - 1)]; }
    const T& operator[](std::size_t i) const {
        return i < kChunk ? first_[i] : rest_[(i >> kShift) - 1][i & (kChunk - 1)];
    }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    // Inlined into every emission: most instructions take a few stores, the call would cost more.
    template <class... A>
    [[gnu::always_inline]] T& emplace_back(A&&... args) {
        if (next_ == end_) [[unlikely]] make_room();
        T* at = next_;
        new (at) T(std::forward<A>(args)...);  // a throw leaves the size as it was
        ++next_;
        ++size_;
        return *at;
    }
    void push_back(T&& value) { emplace_back(std::move(value)); }
    void clear() noexcept {
        destroy_range(first_, std::min(size_, first_room_));
        if (first_) ::operator delete(first_, first_room_ * sizeof(T));
        for (std::size_t c = 0; c < rest_.size(); ++c) release(c);
        rest_.clear();
        first_ = nullptr;
        first_room_ = 0;
        next_ = end_ = nullptr;
        size_ = 0;
    }

    // Moves every element, in order, to the end of `out`, freeing each chunk once it has been
    // moved; leaves the buffer empty. Nothing throws when `out` has room for them all already.
    void move_into(std::vector<T>& out) {
        append_to(out, first_, std::min(size_, first_room_));
        if (first_) ::operator delete(first_, first_room_ * sizeof(T));
        first_ = nullptr;
        first_room_ = 0;
        for (std::size_t c = 0; c < rest_.size(); ++c) {
            append_to(out, rest_[c], std::min(kChunk, size_ - kChunk * (c + 1)));
            free_chunk(c);
        }
        rest_.clear();
        next_ = end_ = nullptr;
        size_ = 0;
    }

private:
    void take(Chunked& o) noexcept {
        first_ = std::exchange(o.first_, nullptr);
        first_room_ = std::exchange(o.first_room_, 0);
        next_ = std::exchange(o.next_, nullptr);
        end_ = std::exchange(o.end_, nullptr);
        rest_ = std::move(o.rest_);
        o.rest_.clear();
        size_ = std::exchange(o.size_, 0);
        mapped_ = std::exchange(o.mapped_, false);
    }

    static void destroy_range(T* p, std::size_t n) noexcept {
        if constexpr (!std::is_trivially_destructible_v<T>)
            for (std::size_t i = 0; i < n; ++i) p[i].~T();
    }

    // Moves `n` elements from `from` to the end of `out`, leaving nothing at `from` to destroy.
    static void append_to(std::vector<T>& out, T* from, std::size_t n) {
        out.insert(out.end(), std::make_move_iterator(from), std::make_move_iterator(from + n));
        if constexpr (!kMovesByBytes<T>) destroy_range(from, n);
    }

    // Room for the next element: the first chunk grows as a vector does (a group's code is a few
    // instructions: room for them at once, then doubling) up to a whole chunk, then chunks follow.
    [[gnu::noinline]] void make_room() {
        if (size_ < kChunk) {
            const std::size_t room = first_room_ ? 2 * first_room_ : kFirstRoom;
            T* grown = static_cast<T*>(::operator new(room * sizeof(T)));
            if (first_) {
                if constexpr (kMovesByBytes<T>) {
                    std::memcpy(static_cast<void*>(grown), static_cast<const void*>(first_), size_ * sizeof(T));
                } else {
                    for (std::size_t i = 0; i < size_; ++i) new (grown + i) T(std::move(first_[i]));
                    destroy_range(first_, size_);
                }
                ::operator delete(first_, first_room_ * sizeof(T));
            }
            first_ = grown;
            first_room_ = room;
            next_ = grown + size_;
            end_ = grown + room;
            return;
        }
        // Room in the list first, so that the push cannot fail once the chunk is allocated.
        if (rest_.size() == rest_.capacity()) rest_.reserve(2 * rest_.size() + 8);
        T* chunk = static_cast<T*>(mapped_ ? map_pages(kChunk * sizeof(T)) : ::operator new(kChunk * sizeof(T)));
        rest_.push_back(chunk);
        next_ = chunk;
        end_ = chunk + kChunk;
    }

    // Destroys the elements of chunk `c` (the elements still there) and frees it.
    void release(std::size_t c) noexcept {
        if (!rest_[c]) return;
        destroy_range(rest_[c], std::min(kChunk, size_ - kChunk * (c + 1)));
        free_chunk(c);
    }
    void free_chunk(std::size_t c) noexcept {
        T* chunk = rest_[c];
        if (!chunk) return;
        if (mapped_) {
            unmap_pages(chunk, kChunk * sizeof(T));
        } else {
            ::operator delete(chunk, kChunk * sizeof(T));
        }
        rest_[c] = nullptr;
    }

    T* first_ = nullptr;  // the first kChunk elements, in room for `first_room_`
    std::size_t first_room_ = 0;
    T* next_ = nullptr;  // where the next element goes
    T* end_ = nullptr;   // the end of the room `next_` is in
    std::vector<T*> rest_;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

using Code = Chunked<Op>;

// The spans of a buffer's instructions, one run per stretch of instructions with the same span,
// each starting at an index into the buffer.
using SpanRuns = SpanRunLog;

// The spans of the calls listed by each parallel or race instruction of a buffer, by the
// instruction's index in the buffer; they go into the line table at their final addresses.
using CallLists = std::vector<std::pair<std::uint64_t, std::vector<Span>>>;

// A group's name and its parameters: `Word` for a fixed word the caller must repeat, `Value` for
// a value parameter (a variable of the group). Wrapper groups carry the wrapped call's arguments.
struct GroupData {
    std::string name;
    std::vector<Arg> params;
};

// One compiled group. It poses as a generator so that calls of groups and of native actions are
// checked the same way; only `check_syntax` is ever used.
class CompiledGroup final : public CallableGenerator {
public:
    CompiledGroup() = default;
    CompiledGroup(GroupData d, Code c) : data(std::move(d)), code(std::move(c)) {}

    // Groups are entered by the interpreter directly; asking one for a native call is a mistake.
    Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) override;
    // The arguments must match the parameters one for one: the same words, values for values.
    Status check_syntax(std::vector<Arg> args) const override;
    Status check(const std::vector<Arg>& args) const;
    // The same for the arguments of a call as written.
    Status check(const ExecStmt& call) const;

    GroupData data;
    Code code;  // `Label` first, `Return` last; emptied when laid out into a program
    SpanRuns spans;  // the spans of `code`; no run for a wrapper, which stands for no source
    CallLists call_lists;  // the spans of the calls of `code`'s call lists
    std::vector<std::string> slot_names;  // its variables, by slot
};

// Lets the variable scopes be searched with a view of the source, without making a string. Names
// are short, so they are hashed a word at a time instead of byte by byte.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        const char* p = s.data();
        std::size_t n = s.size();
        std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
        for (; n > 8; n -= 8, p += 8) h = mix(h ^ load(p, 8));
        return static_cast<std::size_t>(mix(h ^ load(p, n)));
    }

private:
    // The first `n` bytes at `p` (n <= 8), read as at most two overlapping loads.
    static std::uint64_t load(const char* p, std::size_t n) noexcept {
        if (n >= 4) {
            std::uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            return (std::uint64_t{hi} << 32) | lo;
        }
        if (n == 0) return 0;
        const auto b = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
        return b(0) << 16 | b(n >> 1) << 8 | b(n - 1);
    }
    static std::uint64_t mix(std::uint64_t h) noexcept {
        h *= 0xbf58476d1ce4e5b9ull;
        return h ^ (h >> 31);
    }
};
// The variables of one scope, by slot. A group has a few, searched in place; a scope that grows
// past `kIndexFrom` (a long script's main program) is indexed too, by a table of slots probed by
// the names' hashes (the names themselves are kept once, in the list).
class Scope {
public:
    static constexpr std::size_t kIndexFrom = 16;
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    std::size_t size() const { return names_.size(); }
    // The slot of `name`, or kNone.
    std::uint64_t find(std::string_view name) const {
        if (table_.empty()) {
            for (std::size_t i = 0; i < names_.size(); ++i)
                if (names_[i] == name) return i;
            return kNone;
        }
        const std::uint64_t hash = NameHash{}(name);
        const std::uint32_t tag = tag_of(hash);
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Entry e = table_[i];
            if (e.tag == 0) return kNone;
            if (e.tag == tag && names_[e.slot] == name) return e.slot;
        }
    }
    bool contains(std::string_view name) const { return find(name) != kNone; }
    // Enters `name` (not in the scope yet) with the next slot, which it returns.
    std::uint64_t add(std::string_view name) {
        const std::uint64_t slot = names_.size();
        if (names_.size() == names_.capacity()) names_.reserve(std::max<std::size_t>(2, 2 * names_.size()));
        names_.emplace_back(name);
        if (names_.size() >= kIndexFrom) {
            try {
                // At most half full, so that a probe ends soon at an empty entry.
                if (2 * names_.size() > table_.size()) {
                    index(std::max<std::size_t>(4 * kIndexFrom, 2 * table_.size()));
                } else {
                    enter(slot);
                }
            } catch (...) {
                names_.pop_back();
                throw;
            }
        }
        return slot;
    }
    // The names by slot.
    const std::vector<std::string>& names() const { return names_; }
    // The same, leaving the scope empty; kept as long as the program, so without spare room.
    std::vector<std::string> take_names() {
        names_.shrink_to_fit();
        table_ = {};
        return std::exchange(names_, {});
    }

private:
    struct Entry {
        std::uint32_t tag;   // from the name's hash, never 0; 0 for an empty entry
        std::uint32_t slot;  // an index into names_
    };
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1; }
    void enter(std::uint64_t slot) {
        const std::uint64_t hash = NameHash{}(names_[slot]);
        const std::size_t mask = table_.size() - 1;
        std::size_t i = hash & mask;
        while (table_[i].tag != 0) i = (i + 1) & mask;
        table_[i] = Entry{tag_of(hash), static_cast<std::uint32_t>(slot)};
    }
    // Rebuilds the table with `entries` entries (a power of two) for every name.
    void index(std::size_t entries) {
        table_ = std::vector<Entry>(entries, Entry{0, 0});
        for (std::size_t slot = 0; slot < names_.size(); ++slot) enter(slot);
    }

    std::vector<std::string> names_;  // by slot
    std::vector<Entry> table_;        // empty while the scope is small
};

class Compiler final : public ExprVisitorMut<void>, public StmtVisitorMut<void> {
public:
    Compiler();
    Compiler(const Compiler&) = delete;
    Compiler& operator=(const Compiler&) = delete;

    // Registrations. Refused with CompilerActive while a compilation runs (a host callback made by
    // that compilation must not change the maps being walked).
    Status register_callable(std::string name, std::shared_ptr<CallableGenerator> generator);
    Status register_property(std::string name, std::shared_ptr<Prop> prop);

    // Compiles a whole script: `use` statements first, then the rest in source order; lays out
    // `Jump` over the groups, every group, then the main program. Each compilation starts from a
    // clean generation state (no groups, `use`s or variables of an earlier script survive: the
    // program would lack their code and its stack their slots); only registrations carry over.
    // Called from a host callback of a running compilation, it fails with CompilerActive. When
    // memory runs out the errors are one OutOfMemory error (see OutOfMemoryReport).
    // `source_bytes`, the length of the text the statements were parsed from, if known, sizes the
    // line table's room up front: the main program's runs take somewhat less than the text.
    CompileResult compile_nonconsuming(StmtList& statements, std::size_t source_bytes = 0);
    // The same, freeing each statement of `statements` as soon as it has been compiled, while its
    // nodes are still in the cache: a large tree freed afterwards is walked once more from memory.
    CompileResult compile_consuming(StmtList& statements, std::size_t source_bytes = 0);
    // The same for statements whose arena owns their tree (Parser::own_tree): each statement is
    // abandoned to the arena once compiled instead of being freed node by node.
    CompileResult compile_abandoning(StmtList& statements, std::size_t source_bytes = 0);
    // The same for a script handed over statement by statement: `feed` gives every top-level
    // `use` to add_use first, then every other top-level statement, in source order, to
    // add_statement, and may free each once it has been added. The result is the same as for
    // the whole list, without ever holding the whole tree.
    // `large` for a script past the size at which it is fed statement by statement: its main
    // program's chunks are then mapped from the system (see Chunked).
    CompileResult compile_fed(const std::function<void(Compiler&)>& feed, bool large = false,
                              std::size_t source_bytes = 0);
    void add_use(Stmt& use);
    void add_statement(Stmt& stmt);
    bool stopped() const { return stopped_.has_value(); }

    // Moves the registrations out with `code`; the compiler knows no callable or property after.
    Program package_program(std::vector<Op> code, LineTable table = {});

    bool is_in_progress() const { return in_progress.load(std::memory_order_acquire); }

    // Asked every `kInterruptPeriod` statements; an error it returns, or a host check that
    // reports an interruption, stops the compilation, which then reports that error alone.
    static constexpr std::uint32_t kInterruptPeriod = 1024;
    void set_interrupt_check(InterruptCheck check, void* data) {
        interrupt_check_ = check;
        interrupt_data_ = data;
    }

    // Runs `f` against an empty emission buffer and returns what it emitted; the buffer is
    // restored afterwards.
    template <class F>
    Code isolate(F&& f) {
        SpanRuns ignored;
        CallLists ignored_calls;
        return isolate(std::forward<F>(f), ignored, ignored_calls);
    }
    // The same, handing over the spans of what `f` emitted and those of its call lists too.
    template <class F>
    Code isolate(F&& f, SpanRuns& emitted_spans, CallLists& emitted_calls) {
        Code saved = std::exchange(instructions, {});
        SpanRuns saved_spans = std::exchange(spans, {});
        CallLists saved_calls = std::exchange(call_lists_, {});
        std::forward<F>(f)();
        emitted_spans = std::exchange(spans, std::move(saved_spans));
        emitted_calls = std::exchange(call_lists_, std::move(saved_calls));
        return std::exchange(instructions, std::move(saved));
    }

    // Scopes: only groups open one; a name is looked up in the innermost scope alone.
    void begin_scope() { variables.emplace_back(); }
    void end_scope() { variables.pop_back(); }
    // The names of the innermost scope's variables, by slot.
    std::vector<std::string> slot_names() const;
    // The slot of `name` in the innermost scope, entering it with the next free slot if new.
    std::uint64_t declare_var(std::string_view name);
    Result<std::uint64_t> get_var(std::string_view name) const;
    // The same without an error: Scope::kNone for a name that cannot be read here.
    std::uint64_t readable_slot(std::string_view name) const;

    // Appends the code of one expression (leaving exactly one value) or one statement.
    void expression(Expr& expr);
    void statement(Stmt& stmt);

    void visit_binary_expr(BinaryExpr& expr) override;
    void visit_grouping_expr(GroupingExpr& expr) override;
    void visit_literal_expr(LiteralExpr& expr) override;
    void visit_logical_expr(LogicalExpr& expr) override;
    void visit_unary_expr(UnaryExpr& expr) override;
    void visit_variable_expr(VariableExpr& expr) override;

    void visit_group_stmt(GroupStmt& stmt) override;
    void visit_use_stmt(UseStmt& stmt) override;
    void visit_if_stmt(IfStmt& stmt) override;
    void visit_while_stmt(WhileStmt& stmt) override;
    void visit_exec_stmt(ExecStmt& stmt) override;
    void visit_parallel_stmt(ParallelStmt& stmt) override;
    void visit_var_stmt(VarStmt& stmt) override;
    void visit_return_stmt(ReturnStmt& stmt) override;
    void visit_yield_stmt(YieldStmt& stmt) override;
    void visit_break_stmt(BreakStmt& stmt) override;

    // Groups compiled so far (wrappers included), by name.
    std::unordered_map<std::string, CompiledGroup> groups;
    Code instructions;
    SpanRuns spans;  // the spans of `instructions`
    // The line table of the last program compiled; empty after a failed compilation.
    LineTable lines;
    CallableMap callables;
    PropMap properties;
    std::unordered_set<std::string> allowed_props;
    std::vector<Scope> variables;
    std::vector<Error> errors;
    std::atomic<bool> in_progress{false};

private:
    CompileResult finish();
    // What becomes of each statement once compiled.
    enum class Done : std::uint8_t { Kept, Freed, Abandoned };
    CompileResult compile_list(StmtList& statements, Done done, std::size_t source_bytes);
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    std::optional<Error> stopped_;
    OutOfMemoryReport out_of_memory_;

    // Records an error; one that does not know its place yet gets `where`, else the span of the
    // construct being compiled.
    void report(Error e, Span where = {}) {
        if (!e.span().known()) e = errors::with_span(std::move(e), where.known() ? where : here_);
        if (e.is_interruption()) stopped_ = e;
        errors.push_back(std::move(e));
    }
    void emit(Op op) {
        note_span();
        instructions.push_back(std::move(op));
    }
    void emit(OpCode code) {
        note_span();
        instructions.emplace_back(code);
    }
    // Inlined into every emission: nearly every instruction starts a run of its own, and the call
    // would cost about as much as writing the run.
    [[gnu::always_inline]] void note_span() {
        if (spans.empty() || !(spans.last_span() == here_)) spans.append(instructions.size(), here_);
    }
    // The walk of nested blocks (see statement()).
    void enter_statement(Stmt& stmt);
    void run_blocks(std::size_t base);
    void enter_ladder(IfStmt& first, Span outer);
    void enter_link();
    void enter_loop(WhileStmt& loop, Span outer);
    void leave_block();
    // One statement of a scope's own body (the main program's or a group's), after reserving
    // the variables that its nested blocks declare.
    void scope_statement(Stmt& stmt);
    // Declares, in the order their assignments appear, the variables first assigned somewhere
    // inside the blocks of `stmt`, and gives each its slot now with `nil`. Otherwise a variable
    // whose assignment did not run would have no value on the stack, and every later variable of
    // the frame would be read from the wrong slot. Emits nothing when there are none.
    void reserve_block_variables(Stmt& stmt);
    void collect_in_blocks(Stmt& stmt, std::vector<std::string_view>& names);
    // The code of an operator that follows its operands' code, and of a logical operator between
    // them (see expression()).
    void binary_after(BinaryExpr& expr);
    bool logical_between(LogicalExpr& expr, std::size_t& jump);
    void logical_after(LogicalExpr& expr, std::size_t jump);
    void unary_after(UnaryExpr& expr);
    // Every `Jump(0)` in [from, end of buffer) becomes a jump to the end of the buffer.
    void bind_breaks(std::size_t from);
    // The arguments' descriptions and the number of value arguments among them.
    static std::vector<Arg> describe(const ExecStmt& call, std::uint64_t& arity);
    // What a called name stands for in this compilation: a group (which takes precedence) or a
    // native action, with the shared text of its call instructions.
    struct Callee {
        OpName name;
        CompiledGroup* group = nullptr;  // its entry in `groups`, which a redeclaration reuses
        CallableGenerator* native = nullptr;
        // For a native action, the wrapper group of each arity run as a parallel branch so far.
        std::vector<std::pair<std::uint64_t, std::string>> wrappers;
    };
    // The callee `name` stands for, found once per name; null for an unknown name (not kept, a
    // group of that name may follow).
    Callee* callee(std::string_view name);
    // Checks a call against the group or the native action it names, the native one through
    // its host's check of the arguments' descriptions; `arity` is its number of value arguments.
    Status check_call(Callee* callee, const ExecStmt& call, std::uint64_t& arity);
    // Enters a group, replacing one of the same name but keeping that one's place in the layout.
    void store_group(CompiledGroup group);
    // The wrapper group that runs a native call of this arity as a parallel branch (made for the
    // first such call, `call`, whose arguments it carries); returns its name.
    const std::string& wrapper_for(Callee& callable, std::uint64_t arity, const ExecStmt& call);
    void clear_generation_state();
    // The one shared text of an instruction's name operand for `name` in this compilation.
    OpName op_name(std::string_view name);
    std::unordered_map<std::string, OpName, NameHash, std::equal_to<>> op_names_;

    // Groups in the order first declared: the layout order, so the same script always lays out
    // (and prints) the same program.
    std::vector<std::pair<const std::string, CompiledGroup>*> group_order_;  // entries of `groups`
    // The nodes of the expressions being compiled that wait for an operand's code, innermost
    // last: an operator for its left operand (`kLeft`) or its right one, whose code follows
    // `jump` for `and` and `or`; a prefix operator or a grouping for its operand.
    struct OpenExpr {
        enum Stage : std::uint8_t { kLeft, kRight, kOperand };
        Expr* node;
        Stage stage;
        std::size_t jump = 0;
    };
    std::vector<OpenExpr> open_;
    // The closing jumps of the `if` ladders being compiled, innermost last.
    std::vector<std::size_t> exits_;
    // The blocks being compiled, innermost last: a ladder's, at its current `link` (`in_else`
    // once in its else list), or a `loop`'s; `next` indexes `list`, the statements of the block.
    // `test` is the conditional jump over the block; `start` is where a loop begins, or where the
    // ladder's closing jumps begin on `exits_`; `outer` is the span around the statement.
    struct OpenBlock {
        IfStmt* link;
        WhileStmt* loop;
        StmtList* list;
        std::size_t next;
        std::size_t test;
        std::size_t start;
        Span outer;
        bool in_else;
    };
    std::vector<OpenBlock> blocks_;
    // The blocks collect_in_blocks() is reading, innermost last, each with its next statement;
    // `link` is the ladder link whose then-block `list` is, null for any other block.
    struct Reading {
        StmtList* list;
        std::size_t next;
        IfStmt* link;
    };
    std::vector<Reading> reading_;
    // The callees named so far, by name (each arity of a native call gets its own wrapper).
    std::unordered_map<std::string, Callee, NameHash, std::equal_to<>> callees_;
    // Entries callee() found lately (each its key and callee), by a slot that the name's length
    // and last byte give: a script's calls cycle through a few names (a loop's actions, a
    // parallel block's branches), and the map's lookup hashes the name and divides.
    struct RecentCallee {
        std::string_view name;
        Callee* callee = nullptr;
    };
    static constexpr std::size_t kRecentCallees = 16;
    static std::size_t recent_slot(std::string_view name) {
        return name.empty() ? 0 : (name.size() * 7 + static_cast<unsigned char>(name.back())) % kRecentCallees;
    }
    std::array<RecentCallee, kRecentCallees> recent_callees_{};
    // The span of the construct being compiled, given to every instruction emitted.
    Span here_;
    // The spans of the calls of the call lists in `instructions`.
    CallLists call_lists_;
    // Variables reserved for the statement being compiled whose first assignment has not been
    // reached: reading one there is still an error, as it was before the reservation.
    std::unordered_set<std::string, NameHash, std::equal_to<>> unassigned_;
};

}  // namespace vesk
