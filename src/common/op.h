// The instruction set of the stack machine and its IR text form.
//
// The set is declared once, in VESK_OPS below; the enum, the mnemonic table, the operand shapes
// (which drive both the printer and the reader) are all derived from it, so they cannot drift.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/error.h"
#include "vesk/value.h"

namespace vesk {

// How an instruction's operand is written in IR text. One printer and one reader per shape.
// The shapes whose operand owns nothing come first (an instruction tells by one comparison).
enum class OperandShape : std::uint8_t {
    None,      // bare mnemonic
    Slot,      // unsigned decimal: load 3
    Offset,    // signed decimal displacement: jump -4
    Name,      // quoted name: get "speed"
    Constant,  // a value in its text form: push "a"
    Label,     // the name followed by a colon: main:
    Call,      // quoted name and arity: call "move" 2
    CallList,  // pairs of quoted name and arity: call_parallel "a" 1 "#b" 0
};

//      Variant       mnemonic        operand shape             meaning
#define VESK_OPS(X)                                                                                 \
    X(Load,         "load",          OperandShape::Slot,     "push a copy of local slot")           \
    X(Store,        "store",         OperandShape::Slot,     "store the top value into a slot")     \
    X(Get,          "get",           OperandShape::Name,     "push a host property's value")        \
    X(Set,          "set",           OperandShape::Name,     "pop a value into a host property")    \
    X(Push,         "push",          OperandShape::Constant, "push a constant")                     \
    X(Pop,          "pop",           OperandShape::None,     "discard the top value")               \
    X(Dup,          "dup",           OperandShape::None,     "push a copy of the top value")        \
    X(Add,          "add",           OperandShape::None,     "left + right (numbers or strings)")   \
    X(Sub,          "sub",           OperandShape::None,     "left - right")                        \
    X(Mul,          "mul",           OperandShape::None,     "left * right")                        \
    X(Div,          "div",           OperandShape::None,     "left / right")                        \
    X(Mod,          "mod",           OperandShape::None,     "remainder of truncated division")     \
    X(Exp,          "exp",           OperandShape::None,     "left raised to right")                \
    X(Neg,          "neg",           OperandShape::None,     "negate the top number")               \
    X(Abs,          "abs",           OperandShape::None,     "absolute value of the top number")    \
    X(And,          "and",           OperandShape::None,     "logical and of two truth values")     \
    X(Or,           "or",            OperandShape::None,     "logical or of two truth values")      \
    X(Not,          "not",           OperandShape::None,     "logical not of the top value")        \
    X(Xor,          "xor",           OperandShape::None,     "logical exclusive or")                \
    X(Eq,           "eq",            OperandShape::None,     "equality")                            \
    X(Ne,           "ne",            OperandShape::None,     "inequality")                          \
    X(Lt,           "lt",            OperandShape::None,     "numeric less than")                   \
    X(Le,           "le",            OperandShape::None,     "numeric less or equal")               \
    X(Gt,           "gt",            OperandShape::None,     "numeric greater than")                \
    X(Ge,           "ge",            OperandShape::None,     "numeric greater or equal")            \
    X(Jump,         "jump",          OperandShape::Offset,   "continue at own address + offset")    \
    X(JumpUnless,   "jump_unless",   OperandShape::Offset,   "pop; jump if not truthy")             \
    X(JumpIf,       "jump_if",       OperandShape::Offset,   "pop; jump if truthy")                 \
    X(Label,        "",              OperandShape::Label,    "entry of a group; no effect")         \
    X(Call,         "call",          OperandShape::Call,     "call a group or native action")       \
    X(CallParallel, "call_parallel", OperandShape::CallList, "run groups side by side, await all")  \
    X(CallRace,     "call_race",     OperandShape::CallList, "run groups side by side, await first")\
    X(Yield,        "yield",         OperandShape::None,     "end this strand's turn in the pass")  \
    X(Return,       "return",        OperandShape::None,     "return from a group or end the strand")

enum class OpCode : std::uint8_t {
#define VESK_OP_ENUM(name, mnemonic, shape, meaning) name,
    VESK_OPS(VESK_OP_ENUM)
#undef VESK_OP_ENUM
};

inline constexpr std::size_t kOpCount = 0
#define VESK_OP_COUNT(name, mnemonic, shape, meaning) +1
    VESK_OPS(VESK_OP_COUNT)
#undef VESK_OP_COUNT
    ;

std::string_view mnemonic(OpCode code);

inline constexpr OperandShape kOperandShapes[] = {
#define VESK_OP_SHAPE(name, mnemonic, shape, meaning) shape,
    VESK_OPS(VESK_OP_SHAPE)
#undef VESK_OP_SHAPE
};
constexpr OperandShape operand_shape(OpCode code) { return kOperandShapes[static_cast<std::size_t>(code)]; }

// One entry of a parallel or race call list.
struct CallTarget {
    std::string name;
    std::uint64_t arity = 0;
    bool operator==(const CallTarget&) const = default;
};

// The name operand of an instruction: an immutable text shared by every instruction that names
// the same thing (a program calls a few actions many times over), counted so that the last
// instruction to let go frees it.
class OpName {
public:
    OpName() noexcept = default;
    explicit OpName(std::string text);
    OpName(const OpName& o) noexcept : rep_(o.rep_) { retain(); }
    OpName(OpName&& o) noexcept : rep_(std::exchange(o.rep_, nullptr)) {}
    OpName& operator=(OpName o) noexcept {
        std::swap(rep_, o.rep_);
        return *this;
    }
    ~OpName() { release(); }

    const std::string& str() const noexcept;

private:
    friend class Op;
    struct Rep;
    void retain() noexcept;
    void release() noexcept;
    Rep* rep_ = nullptr;  // null for the empty name
};

// One instruction: its code and the one operand its shape names (a call also has its arity).
// The operand lives in a union, so that an instruction takes 24 bytes whatever its kind: a large
// script compiles to millions of them. Accessors of an operand the instruction does not have
// answer the default (0, nil, an empty name or list); the mutable ones are only for the
// instruction's own operand.
class Op {
public:
    Op() noexcept : Op(OpCode::Return) {}
    // Made with its own operand in place; a call list starts out null and is allocated when
    // first written, so that making an instruction never allocates (and never fails).
    explicit Op(OpCode c) noexcept : code(c) {
        const OperandShape s = shape();
        if (s == OperandShape::Constant) {
            new (&u_.value) Value();
        } else if (s == OperandShape::Name || s == OperandShape::Label || s == OperandShape::Call) {
            new (&u_.named) Named{OpName(), 0};
        } else {
            u_.calls = nullptr;  // also a zero slot or offset
        }
    }
    Op(const Op& o);
    // Every operand is a plain value or a pointer to what it owns, so an instruction moves by
    // copying its bytes; the one moved from is left a bare Return, which owns nothing.
    Op(Op&& o) noexcept : code(o.code) {
        std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&o.u_), sizeof u_);
        o.forget();
    }
    Op& operator=(const Op& o);
    Op& operator=(Op&& o) noexcept {
        if (this != &o) {
            destroy();
            code = o.code;
            std::memcpy(static_cast<void*>(&u_), static_cast<const void*>(&o.u_), sizeof u_);
            o.forget();
        }
        return *this;
    }
    ~Op() {
        if (owns_operand()) destroy();
    }

    OpCode code;

    static Op simple(OpCode code) { return Op(code); }
    static Op load(std::uint64_t slot) { return with_slot(OpCode::Load, slot); }
    static Op store(std::uint64_t slot) { return with_slot(OpCode::Store, slot); }
    static Op get(std::string name) { return with_name(OpCode::Get, OpName(std::move(name))); }
    static Op set(std::string name) { return with_name(OpCode::Set, OpName(std::move(name))); }
    static Op label(std::string name) { return with_name(OpCode::Label, OpName(std::move(name))); }
    static Op get(OpName name) { return with_name(OpCode::Get, std::move(name)); }
    static Op set(OpName name) { return with_name(OpCode::Set, std::move(name)); }
    static Op label(OpName name) { return with_name(OpCode::Label, std::move(name)); }
    static Op push(Value v) { Op op{OpCode::Push}; op.u_.value = std::move(v); return op; }
    static Op jump(std::int64_t d) { return with_offset(OpCode::Jump, d); }
    static Op jump_unless(std::int64_t d) { return with_offset(OpCode::JumpUnless, d); }
    static Op jump_if(std::int64_t d) { return with_offset(OpCode::JumpIf, d); }
    static Op call(std::string name, std::uint64_t arity) { return call(OpName(std::move(name)), arity); }
    static Op call(OpName name, std::uint64_t arity) {
        Op op = with_name(OpCode::Call, std::move(name));
        op.u_.named.arity = arity;
        return op;
    }
    static Op call_parallel(std::vector<CallTarget> calls) { return with_calls(OpCode::CallParallel, std::move(calls)); }
    static Op call_race(std::vector<CallTarget> calls) { return with_calls(OpCode::CallRace, std::move(calls)); }

    // Operands. Load and Store have a slot, the jumps an offset, Push a value, Get, Set, Label
    // and Call a name, Call an arity, CallParallel and CallRace a call list.
    std::uint64_t slot() const noexcept { return shape() == OperandShape::Slot ? u_.slot : 0; }
    std::int64_t offset() const noexcept { return shape() == OperandShape::Offset ? u_.offset : 0; }
    std::uint64_t arity() const noexcept { return code == OpCode::Call ? u_.named.arity : 0; }
    const Value& value() const noexcept { return code == OpCode::Push ? u_.value : kNil; }
    const std::string& name() const noexcept { return has_name() ? u_.named.name.str() : kNoName; }
    const std::vector<CallTarget>& calls() const noexcept { return has_calls() && u_.calls ? *u_.calls : kNoCalls; }

    // Writable operands, each only for the instructions that have it.
    std::uint64_t& slot_ref() noexcept { return u_.slot; }          // Load, Store
    std::int64_t& offset_ref() noexcept { return u_.offset; }       // the jumps
    std::uint64_t& arity_ref() noexcept { return u_.named.arity; }  // Call
    Value& value_ref() noexcept { return u_.value; }                // Push
    std::vector<CallTarget>& calls_ref();                           // CallParallel, CallRace
    void set_name(std::string name);                                // Get, Set, Label, Call

    // Exact equality: push constants compare by representation, so NaN equals NaN and 0 is not -0.
    bool operator==(const Op& o) const;

    // The one-line IR text of the instruction, without a line break.
    std::string to_string() const;

private:
    static Op with_slot(OpCode c, std::uint64_t s) { Op op{c}; op.u_.slot = s; return op; }
    static Op with_offset(OpCode c, std::int64_t d) { Op op{c}; op.u_.offset = d; return op; }
    static Op with_name(OpCode c, OpName n) { Op op{c}; op.u_.named.name = std::move(n); return op; }
    static Op with_calls(OpCode c, std::vector<CallTarget> l) { Op op{c}; op.calls_ref() = std::move(l); return op; }

    OperandShape shape() const noexcept { return operand_shape(code); }
    bool has_name() const noexcept {
        const auto s = shape();
        return s == OperandShape::Name || s == OperandShape::Label || s == OperandShape::Call;
    }
    bool has_calls() const noexcept { return shape() == OperandShape::CallList; }
    // Whether the operand may hold something to free: a constant, a name or a call list.
    bool owns_operand() const noexcept { return shape() > OperandShape::Offset; }
    void destroy() noexcept;
    // Leaves a bare Return without freeing the operand, which now belongs to another instruction.
    void forget() noexcept {
        code = OpCode::Return;
        u_.slot = 0;
    }

    static const Value kNil;
    static const std::string kNoName;
    static const std::vector<CallTarget> kNoCalls;

    struct Named {
        OpName name;
        std::uint64_t arity;
    };
    union Operand {
        Operand() noexcept : slot(0) {}
        ~Operand() {}
        std::uint64_t slot;
        std::int64_t offset;
        Value value;
        Named named;
        std::vector<CallTarget>* calls;  // owned; null for an empty list not yet written
    } u_;
};

static_assert(sizeof(Op) == 24, "programs hold millions of instructions: keep them small");

// Reads one instruction from one line (without its line break). Errors are IRParse on line 0.
Result<Op> parse_op(std::string_view line);

// Every instruction's text followed by a line feed.
std::string print_program(const std::vector<Op>& program);

// Reads a whole IR text; the first bad line's IRParse error carries its 1-based line number.
Result<std::vector<Op>> parse_program(std::string_view text);

}  // namespace vesk
