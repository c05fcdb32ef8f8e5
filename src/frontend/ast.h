// The syntax tree the parser builds and the code generator walks.
//
// Nodes keep the lexer's `Token`s, which are views into the source text: a tree must not outlive
// the source it was parsed from. Every node owns its children through `std::unique_ptr`, and
// lives, with its lists, in the blocks of a `NodeArena` (see there).
//
// Chains are not nesting: `1 + 2 + ... + n` is a left-leaning spine of `Binary` nodes and an
// `else if` chain is an `If` whose else branch holds the next `If`, and neither has a length
// limit. Destroying a node therefore never recurses along its children; `Expr` and `Stmt` tear
// their subtrees down with an explicit work list. The parser bounds real nesting (brackets,
// prefix operators, blocks) at `Parser::max_depth`, so a walker may recurse into groupings,
// operands of prefix operators and block bodies, but must follow the left spine of a binary
// chain and the links of an else chain with a loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/poison.h"
#include "common/token.h"

namespace vesk {

struct Expr;
struct Stmt;

// Where the parser puts its nodes: blocks of memory handed out in order, so that a node costs a
// pointer bump instead of a trip through the allocator. Each node records its block, and a block
// counts the nodes in it: when the last one is freed, the arena's current block starts over from
// its beginning (a script compiled statement by statement keeps reusing the same memory), and any
// other block goes back to the system. Nodes may outlive their arena. Not thread-safe: a tree is
// built and freed on one thread at a time.
//
// An arena told to own its tree (own_tree()) keeps every block, large lists included, until it
// dies, and then frees them all: its nodes must die first, and may instead be abandoned (their
// pointers released, their destructors never run), which is how a compilation drops a tree it
// has read once. That is sound because a node owns nothing but arena memory (see the asserts
// after the statements).
class NodeArena {
public:
    // What every node and list is aligned to. Nodes hold pointers, sizes and doubles, never
    // anything wider, and a tree is large: rounding each node up to 16 bytes would waste a tenth.
    static constexpr std::size_t kAlign = alignof(void*);

    NodeArena() = default;
    NodeArena(NodeArena&& other) noexcept
        : current_(std::exchange(other.current_, nullptr)),
          owned_(std::exchange(other.owned_, nullptr)),
          owns_tree_(std::exchange(other.owns_tree_, false)) {}
    NodeArena& operator=(NodeArena&&) = delete;
    ~NodeArena();

    // From now on the arena owns what it hands out (see above); only before it hands out any.
    void own_tree() noexcept { owns_tree_ = current_ == nullptr; }
    bool owns_tree() const noexcept { return owns_tree_; }

    // Memory for one node (or list) of `size` bytes; throws std::bad_alloc when a new block cannot
    // be had. Inline where the current block has room: a tree is a hundred thousand nodes.
    void* allocate(std::size_t size);
    // The same, for a node that should pin no block: it gets memory of its own.
    static void* allocate_alone(std::size_t size);
    // Gives back what either of them returned for a node of `size` bytes.
    static void release(void* node, std::size_t size) noexcept;
    // Gives the system the emptied blocks this thread keeps for its next tree (at most 16 MiB;
    // they go back anyway when the thread ends).
    static void drop_cached_blocks() noexcept;

    // A `Node` (an Expr or a Stmt) of kind `Kind` made of `args`, in `arena`, or in memory of its
    // own when that is null.
    template <class Node, class Kind, class... Args>
    static std::unique_ptr<Node> make(NodeArena* arena, Args&&... args) {
        static_assert(alignof(Node) <= kAlign);
        void* at = arena ? arena->allocate(sizeof(Node)) : allocate_alone(sizeof(Node));
        try {
            return std::unique_ptr<Node>(::new (at) Node(std::in_place_type<Kind>, std::forward<Args>(args)...));
        } catch (...) {
            release(at, sizeof(Node));
            throw;
        }
    }

    struct Block;

private:
    void* allocate_slow(std::size_t size);
    void* allocate_owned_alone(std::size_t size);
    void keep(Block* b) noexcept;

    Block* current_ = nullptr;
    Block* owned_ = nullptr;  // every block of an arena that owns its tree, the current one too
    bool owns_tree_ = false;
};

// A block: this header, then the nodes, each after a header of its own that names the block
// (null for a node allocated alone).
struct NodeArena::Block {
    std::size_t used;    // bytes handed out after the header
    std::uint32_t live;  // nodes not yet released
    bool retired;        // no longer its arena's current block: freed with its last node
    bool alone;          // a large list of an arena that owns its tree, in a block its own size
    Block* next;         // the next of the blocks of an arena that owns its tree
};

namespace arena {
constexpr std::size_t kBlockBytes = 16 * 1024;
constexpr std::size_t round_up(std::size_t n) { return (n + NodeArena::kAlign - 1) & ~(NodeArena::kAlign - 1); }
constexpr std::size_t kBlockHeader = round_up(sizeof(NodeArena::Block));
constexpr std::size_t kNodeHeader = round_up(sizeof(NodeArena::Block*));
constexpr std::size_t kBlockRoom = kBlockBytes - kBlockHeader;
}  // namespace arena

inline void* NodeArena::allocate(std::size_t size) {
    using namespace arena;
    Block* b = current_;
    const std::size_t need = kNodeHeader + round_up(size);  // wraps around only past kBlockRoom
    if (b && size <= kBlockRoom && need <= kBlockRoom - b->used) [[likely]] {
        char* at = reinterpret_cast<char*>(b) + kBlockHeader + b->used;
        b->used += need;
        ++b->live;
        VESK_UNPOISON(at, need);
        *reinterpret_cast<Block**>(at) = b;
        return at + kNodeHeader;
    }
    return allocate_slow(size);
}

// Memory for the tree's lists, from the arena of their nodes (from the heap without one), so that
// a list costs a pointer bump and is given back as cheaply as a node. Any of these allocators
// gives back what any other took: the memory itself says where it came from.
template <class T>
class NodeAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    NodeAllocator() noexcept = default;
    explicit NodeAllocator(NodeArena* arena) noexcept : arena_(arena) {}
    template <class U>
    NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena()) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= NodeArena::kAlign);
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        return static_cast<T*>(arena_ ? arena_->allocate(bytes) : NodeArena::allocate_alone(bytes));
    }
    void deallocate(T* p, std::size_t n) noexcept { NodeArena::release(p, n * sizeof(T)); }

    NodeArena* arena() const noexcept { return arena_; }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }

private:
    NodeArena* arena_ = nullptr;
};

template <class T>
using NodeList = std::vector<T, NodeAllocator<T>>;

using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using StmtList = NodeList<StmtPtr>;

// ---- Expressions ---------------------------------------------------------------------------

// An operator in the tree: its kind and where it stands, which is all the code generator reads.
// A whole token would make every expression node a fifth larger; the spelling follows from the
// kind.
struct Operator {
    TokenType ty{};
    Span span;  // unknown for an artificial operator (that of a compound assignment)

    Operator() = default;
    Operator(const Token& token) : ty(token.ty), span(token.span) {}  // NOLINT: tokens convert
    std::string_view lexeme() const { return spelling(ty); }
};

struct BinaryExpr {
    ExprPtr left;
    Operator op;
    ExprPtr right;
};

struct GroupingExpr {
    ExprPtr expression;
    bool abs;  // true for `|x|`, false for `(x)`
};

struct LiteralExpr {
    Literal value;  // a Number, String, Bool or Nil literal; never an Ident
};

struct LogicalExpr {
    ExprPtr left;
    Operator op;
    ExprPtr right;
};

struct UnaryExpr {
    Operator op;
    ExprPtr right;
};

// A variable read, made from its `Ident` token: the name without `$` and where it stands.
struct VariableExpr {
    explicit VariableExpr(const Token& token) : span(token.span) {
        if (const std::string_view* id = token.ident()) {
            name = *id;
            named = true;
        }
    }

    std::string_view name;
    Span span;
    bool named = false;  // false for a token without an identifier literal (a tree made by hand)
};

template <class R = void>
class ExprVisitorMut {
public:
    virtual ~ExprVisitorMut() = default;
    virtual R visit_binary_expr(BinaryExpr& expr) = 0;
    virtual R visit_grouping_expr(GroupingExpr& expr) = 0;
    virtual R visit_literal_expr(LiteralExpr& expr) = 0;
    virtual R visit_logical_expr(LogicalExpr& expr) = 0;
    virtual R visit_unary_expr(UnaryExpr& expr) = 0;
    virtual R visit_variable_expr(VariableExpr& expr) = 0;
};

struct Expr {
    // The alternative's index is the kind: Binary, Grouping, Literal, Logical, Unary, Variable.
    using Node = std::variant<BinaryExpr, GroupingExpr, LiteralExpr, LogicalExpr, UnaryExpr, VariableExpr>;
    Node node;
    Span span;  // the source text of the whole expression; set by the parser

    explicit Expr(Node n) : node(std::move(n)) {}
    template <class Kind, class... Args>
    explicit Expr(std::in_place_type_t<Kind> kind, Args&&... args) : node(kind, std::forward<Args>(args)...) {}
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    ~Expr();

    // Nodes are made this way only (see NodeArena::make), since they are freed by the arena.
    template <class Kind, class... Args>
    static ExprPtr make(NodeArena* arena, Args&&... args) {
        return NodeArena::make<Expr, Kind>(arena, std::forward<Args>(args)...);
    }
    static void* operator new(std::size_t) = delete;
    static void operator delete(void* p, std::size_t size) noexcept { NodeArena::release(p, size); }

    // These make nodes of their own, outside any arena.
    static ExprPtr binary(ExprPtr left, Token op, ExprPtr right);
    static ExprPtr grouping(ExprPtr expression, bool abs);
    static ExprPtr literal(Literal value);
    static ExprPtr logical(ExprPtr left, Token op, ExprPtr right);
    static ExprPtr unary(Token op, ExprPtr right);
    static ExprPtr variable(Token name);

    // Calls the one visit method of this node's kind; children are the visitor's business.
    template <class R>
    R accept_mut(ExprVisitorMut<R>& visitor);

    // Moves this node's child expressions into `out`, leaving the node childless.
    void take_children(std::vector<ExprPtr>& out);
};

template <class R>
R Expr::accept_mut(ExprVisitorMut<R>& visitor) {
    switch (node.index()) {
        case 0: return visitor.visit_binary_expr(*std::get_if<0>(&node));
        case 1: return visitor.visit_grouping_expr(*std::get_if<1>(&node));
        case 2: return visitor.visit_literal_expr(*std::get_if<2>(&node));
        case 3: return visitor.visit_logical_expr(*std::get_if<3>(&node));
        case 4: return visitor.visit_unary_expr(*std::get_if<4>(&node));
        default: return visitor.visit_variable_expr(*std::get_if<5>(&node));
    }
}

// ---- Call arguments --------------------------------------------------------------------------

namespace ast {

// One argument of a call as written: a `Word` known at compile time, or a `Value` expression
// computed at run time. (Named apart from the compiler's `vesk::Arg`, which describes an argument
// to a native generator.)
class Arg {
public:
    // A word is kept as written: its text is all that is ever asked of it.
    explicit Arg(const Token& word) : v_(std::in_place_index<0>, word.lexeme) {}
    explicit Arg(ExprPtr value) : v_(std::move(value)) {}

    bool is_word() const { return v_.index() == 0; }
    bool is_value() const { return v_.index() == 1; }
    std::string_view word() const { return std::get<0>(v_); }
    Expr& value() const { return *std::get<1>(v_); }
    ExprPtr& value_ptr() { return std::get<1>(v_); }

private:
    std::variant<std::string_view, ExprPtr> v_;
};

}  // namespace ast

// ---- Statements ------------------------------------------------------------------------------

// The name of a call or group as written, and where: all that is read of its token.
struct Name {
    std::string_view lexeme;
    Span span;

    Name() = default;
    Name(const Token& token) : lexeme(token.lexeme), span(token.span) {}  // NOLINT: tokens convert
};

struct GroupStmt {
    Name name;                // a `Word`
    NodeList<Token> params;   // each a `Word` (word parameter) or an `Ident` (value parameter)
    StmtList statements;
};

struct UseStmt {
    Token name;  // an `Ident` naming a host property
};

struct IfStmt {
    ExprPtr condition;
    bool invert;  // true for `unless`
    StmtList then_branch;
    StmtList else_branch;  // empty without `else`; a lone `If` for `else if` / `else unless`
};

struct WhileStmt {
    ExprPtr condition;
    bool invert;  // true for `until`
    StmtList body;
};

struct ExecStmt {
    Name name;  // a `Word`; inside a parallel block, whatever token the entry began with
    NodeList<ast::Arg> args;
    Span span;  // from the name to the closing ";"
};

struct ParallelStmt {
    NodeList<ExecStmt> calls;
    bool race;
};

struct VarStmt {
    Token name;  // an `Ident`
    ExprPtr value;
};

struct ReturnStmt { Token tok; };
struct YieldStmt { Token tok; };
struct BreakStmt { Token tok; };

// A node's members are views into the source, plain values, and nodes and lists of its arena,
// and nothing else: a tree its arena owns may be dropped without running a destructor.
static_assert(std::is_trivially_destructible_v<Token> && std::is_trivially_destructible_v<Literal> &&
              std::is_trivially_destructible_v<Operator> && std::is_trivially_destructible_v<Name> &&
              std::is_trivially_destructible_v<VariableExpr> && std::is_trivially_destructible_v<Span>);

template <class R = void>
class StmtVisitorMut {
public:
    virtual ~StmtVisitorMut() = default;
    virtual R visit_group_stmt(GroupStmt& stmt) = 0;
    virtual R visit_use_stmt(UseStmt& stmt) = 0;
    virtual R visit_if_stmt(IfStmt& stmt) = 0;
    virtual R visit_while_stmt(WhileStmt& stmt) = 0;
    virtual R visit_exec_stmt(ExecStmt& stmt) = 0;
    virtual R visit_parallel_stmt(ParallelStmt& stmt) = 0;
    virtual R visit_var_stmt(VarStmt& stmt) = 0;
    virtual R visit_return_stmt(ReturnStmt& stmt) = 0;
    virtual R visit_yield_stmt(YieldStmt& stmt) = 0;
    virtual R visit_break_stmt(BreakStmt& stmt) = 0;
};

struct Stmt {
    // The alternative's index is the kind: Group, Use, If, While, Exec, Parallel, Var, Return,
    // Yield, Break.
    using Node = std::variant<GroupStmt, UseStmt, IfStmt, WhileStmt, ExecStmt, ParallelStmt, VarStmt,
                              ReturnStmt, YieldStmt, BreakStmt>;
    Node node;
    Span span;  // the source text of the whole statement, block included; set by the parser

    explicit Stmt(Node n) : node(std::move(n)) {}
    template <class Kind, class... Args>
    explicit Stmt(std::in_place_type_t<Kind> kind, Args&&... args) : node(kind, std::forward<Args>(args)...) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt();

    // Nodes are made this way only (see NodeArena::make), since they are freed by the arena.
    template <class Kind, class... Args>
    static StmtPtr make(NodeArena* arena, Args&&... args) {
        return NodeArena::make<Stmt, Kind>(arena, std::forward<Args>(args)...);
    }
    static void* operator new(std::size_t) = delete;
    static void operator delete(void* p, std::size_t size) noexcept { NodeArena::release(p, size); }

    // `if`, `while`, `return` and `break` are C++ keywords, hence the trailing underscores.
    // These make nodes of their own, outside any arena.
    static StmtPtr group(Token name, std::vector<Token> params, StmtList statements);
    static StmtPtr use(Token name);
    static StmtPtr if_(ExprPtr condition, bool invert, StmtList then_branch, StmtList else_branch);
    static StmtPtr while_(ExprPtr condition, bool invert, StmtList body);
    static StmtPtr exec(Token name, NodeList<ast::Arg> args, Span span = {});
    static StmtPtr parallel(NodeList<ExecStmt> calls, bool race);
    static StmtPtr var(Token name, ExprPtr value);
    static StmtPtr return_(Token tok);
    static StmtPtr yield(Token tok);
    static StmtPtr break_(Token tok);

    template <class R>
    R accept_mut(StmtVisitorMut<R>& visitor);
};

template <class R>
R Stmt::accept_mut(StmtVisitorMut<R>& visitor) {
    switch (node.index()) {
        case 0: return visitor.visit_group_stmt(*std::get_if<0>(&node));
        case 1: return visitor.visit_use_stmt(*std::get_if<1>(&node));
        case 2: return visitor.visit_if_stmt(*std::get_if<2>(&node));
        case 3: return visitor.visit_while_stmt(*std::get_if<3>(&node));
        case 4: return visitor.visit_exec_stmt(*std::get_if<4>(&node));
        case 5: return visitor.visit_parallel_stmt(*std::get_if<5>(&node));
        case 6: return visitor.visit_var_stmt(*std::get_if<6>(&node));
        case 7: return visitor.visit_return_stmt(*std::get_if<7>(&node));
        case 8: return visitor.visit_yield_stmt(*std::get_if<8>(&node));
        default: return visitor.visit_break_stmt(*std::get_if<9>(&node));
    }
}

}  // namespace vesk
