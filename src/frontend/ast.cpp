#include "frontend/ast.h"

#include <cstdint>
#include <new>

namespace vesk {

// ---- The arena -------------------------------------------------------------------------------

namespace {

using arena::kBlockBytes;
using arena::kBlockHeader;
using arena::kBlockRoom;
using arena::kNodeHeader;
using arena::round_up;

char* payload(NodeArena::Block* b) { return reinterpret_cast<char*>(b) + kBlockHeader; }

// Emptied blocks kept for this thread's next tree, up to 16 MiB (the tree of a 15,000-line
// script). Scripts are compiled again and again (an editor on every change, a fleet script by
// script), and a tree is large: given back to the system after each compilation, its memory
// came back page fault by page fault in the next one, a fifth of a compilation's time. The
// blocks go back when the thread ends. Linked through their first word.
constexpr std::size_t kCachedBlocks = 1024;

struct BlockCache {
    NodeArena::Block* head = nullptr;
    std::size_t count = 0;
    bool closed = false;  // the thread is ending: blocks go straight back to the system

    ~BlockCache() {
        closed = true;
        drop();
    }
    void drop() noexcept {
        while (head) {
            NodeArena::Block* next = *reinterpret_cast<NodeArena::Block**>(head);
            ::operator delete(static_cast<void*>(head), kBlockBytes);
            head = next;
        }
        count = 0;
    }
};

thread_local BlockCache cached_blocks;

void free_block(NodeArena::Block* b) noexcept {
    BlockCache& cache = cached_blocks;
    if (cache.closed || cache.count == kCachedBlocks) {
        ::operator delete(static_cast<void*>(b), kBlockBytes);
        return;
    }
    VESK_POISON(payload(b), kBlockRoom);
    *reinterpret_cast<NodeArena::Block**>(b) = cache.head;
    cache.head = b;
    ++cache.count;
}

// A block for new nodes, cached or new; throws std::bad_alloc.
NodeArena::Block* new_block() {
    BlockCache& cache = cached_blocks;
    if (NodeArena::Block* b = cache.head) {
        cache.head = *reinterpret_cast<NodeArena::Block**>(b);
        --cache.count;
        return b;
    }
    return static_cast<NodeArena::Block*>(::operator new(kBlockBytes));
}

}  // namespace

void NodeArena::drop_cached_blocks() noexcept { cached_blocks.drop(); }

NodeArena::~NodeArena() {
    if (owns_tree_) {
        for (Block* b = owned_; b;) {
            Block* next = b->next;
            if (b->alone) {
                ::operator delete(static_cast<void*>(b));
            } else {
                free_block(b);
            }
            b = next;
        }
        return;
    }
    if (!current_) return;
    if (current_->live == 0) {
        free_block(current_);
    } else {
        current_->retired = true;
    }
}

// Room for a node that the current block cannot take: memory of its own for one larger than a
// block, else a new block, from which allocate() then takes it.
void* NodeArena::allocate_slow(std::size_t size) {
    // A size near the top of the range would wrap around in `need`: it goes alone, and fails there.
    const std::size_t need = kNodeHeader + round_up(size);
    if (size > kBlockRoom || need > kBlockRoom) return owns_tree_ ? allocate_owned_alone(size) : allocate_alone(size);
    Block* fresh = new_block();  // may throw: nothing changed yet
    *fresh = Block{0, 0, false, false, nullptr};
    VESK_POISON(payload(fresh), kBlockRoom);
    if (owns_tree_) {
        keep(fresh);  // the block it follows stays on the list, and is freed with the rest
    } else if (current_) {
        if (current_->live == 0) {
            free_block(current_);
        } else {
            current_->retired = true;
        }
    }
    current_ = fresh;
    return allocate(size);
}

void* NodeArena::allocate_alone(std::size_t size) {
    if (size > SIZE_MAX - kNodeHeader) throw std::bad_alloc();
    char* at = static_cast<char*>(::operator new(kNodeHeader + size));
    *reinterpret_cast<Block**>(at) = nullptr;
    return at + kNodeHeader;
}

// A list too large for a block, of an arena that owns its tree: a block of its own, on the list.
void* NodeArena::allocate_owned_alone(std::size_t size) {
    if (size > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t used = kNodeHeader + round_up(size);
    auto* b = static_cast<Block*>(::operator new(kBlockHeader + used));
    *b = Block{used, 1, false, true, nullptr};
    keep(b);
    char* at = payload(b);
    *reinterpret_cast<Block**>(at) = b;
    return at + kNodeHeader;
}

void NodeArena::keep(Block* b) noexcept {
    b->next = owned_;
    owned_ = b;
}

void NodeArena::release(void* node, std::size_t size) noexcept {
    if (!node) return;
    char* at = static_cast<char*>(node) - kNodeHeader;
    Block* b = *reinterpret_cast<Block**>(at);
    if (!b) {
        ::operator delete(static_cast<void*>(at));
        return;
    }
    if (--b->live == 0) {
        if (b->retired) {
            free_block(b);
            return;
        }
        if (b->alone) {  // freed with its arena
            VESK_POISON(node, size);
            return;
        }
        b->used = 0;  // the current block, empty again: start over
        VESK_POISON(payload(b), kBlockRoom);
        return;
    }
    VESK_POISON(node, size);  // under the sanitizer, a freed node is as unreadable as freed memory
}

namespace {

// Calls `f` on each owning child pointer of an expression node, null or not.
template <class F>
void for_each_child(Expr& e, F&& f) {
    switch (e.node.index()) {
        case 0: f(std::get<0>(e.node).left); f(std::get<0>(e.node).right); break;
        case 1: f(std::get<1>(e.node).expression); break;
        case 3: f(std::get<3>(e.node).left); f(std::get<3>(e.node).right); break;
        case 4: f(std::get<4>(e.node).right); break;
        default: break;
    }
}

// The slots of an expression node for the teardown's rotations: `first` is the left operand of
// a binary or logical node (null for the other kinds), `last` the right or only child (null for
// a leaf).
ExprPtr* first_slot(Expr& e) {
    switch (e.node.index()) {
        case 0: return &std::get<0>(e.node).left;
        case 3: return &std::get<3>(e.node).left;
        default: return nullptr;
    }
}

ExprPtr* last_slot(Expr& e) {
    switch (e.node.index()) {
        case 0: return &std::get<0>(e.node).right;
        case 1: return &std::get<1>(e.node).expression;
        case 3: return &std::get<3>(e.node).right;
        case 4: return &std::get<4>(e.node).right;
        default: return nullptr;
    }
}

bool has_children(Expr& e) {
    bool any = false;
    for_each_child(e, [&any](ExprPtr& p) { any = any || p != nullptr; });
    return any;
}

// Calls `f` on each statement list that a statement node owns.
template <class F>
void for_each_list(Stmt& s, F&& f) {
    switch (s.node.index()) {
        case 0: f(std::get<0>(s.node).statements); break;
        case 2: f(std::get<2>(s.node).then_branch); f(std::get<2>(s.node).else_branch); break;
        case 3: f(std::get<3>(s.node).body); break;
        default: break;
    }
}

bool has_grandchildren(Stmt& s) {
    bool any = false;
    for_each_list(s, [&any](StmtList& list) {
        for (auto& child : list) {
            if (child) for_each_list(*child, [&any](StmtList& l) { any = any || !l.empty(); });
        }
    });
    return any;
}

}  // namespace

// ---- Expressions ---------------------------------------------------------------------------

void Expr::take_children(std::vector<ExprPtr>& out) {
    for_each_child(*this, [&out](ExprPtr& p) {
        if (p) out.push_back(std::move(p));
    });
}

// Long operator chains make trees as deep as they are long, so a subtree is not torn down by
// recursion: rotations turn it into a chain along the last slots, and every node dies childless,
// so its own destructor has nothing to recurse into. It needs no work list either: a tree may
// be freed because memory ran out.
Expr::~Expr() {
    bool deep = false;
    for_each_child(*this, [&deep](ExprPtr& p) { deep = deep || (p && has_children(*p)); });
    if (!deep) return;
    for (ExprPtr* slot : {first_slot(*this), last_slot(*this)}) {
        if (!slot) continue;
        ExprPtr top = std::move(*slot);
        while (top) {
            ExprPtr* first = first_slot(*top);
            if (first && *first) {
                ExprPtr left = std::move(*first);
                ExprPtr* below = last_slot(*left);
                if (!below) continue;  // a leaf, freed here
                *first = std::move(*below);
                *below = std::move(top);
                top = std::move(left);
            } else {
                ExprPtr* last = last_slot(*top);
                ExprPtr next = last ? std::move(*last) : nullptr;
                top = std::move(next);  // the old top dies childless
            }
        }
    }
}

ExprPtr Expr::binary(ExprPtr left, Token op, ExprPtr right) {
    return make<BinaryExpr>(nullptr, std::move(left), std::move(op), std::move(right));
}

ExprPtr Expr::grouping(ExprPtr expression, bool abs) {
    return make<GroupingExpr>(nullptr, std::move(expression), abs);
}

ExprPtr Expr::literal(Literal value) {
    return make<LiteralExpr>(nullptr, std::move(value));
}

ExprPtr Expr::logical(ExprPtr left, Token op, ExprPtr right) {
    return make<LogicalExpr>(nullptr, std::move(left), std::move(op), std::move(right));
}

ExprPtr Expr::unary(Token op, ExprPtr right) {
    return make<UnaryExpr>(nullptr, std::move(op), std::move(right));
}

ExprPtr Expr::variable(Token name) {
    return make<VariableExpr>(nullptr, std::move(name));
}

// ---- Statements ------------------------------------------------------------------------------

// An else-if chain nests each link in the else branch of the one before, so statements are torn
// down from a work list for the same reason as expressions.
Stmt::~Stmt() {
    if (!has_grandchildren(*this)) return;
    try {
        // The work list starts on the stack: most trees fit, and need no allocation to be freed.
        constexpr std::size_t kLocal = 32;
        StmtPtr local[kLocal];
        std::size_t held = 0;
        std::vector<StmtPtr> more;
        const auto push_children = [&](Stmt& s) {
            for_each_list(s, [&](StmtList& list) {
                for (auto& child : list) {
                    if (held < kLocal) {
                        local[held++] = std::move(child);
                    } else {
                        more.push_back(std::move(child));
                    }
                }
                list.clear();
            });
        };
        push_children(*this);
        for (;;) {
            StmtPtr s;
            if (!more.empty()) {
                s = std::move(more.back());
                more.pop_back();
            } else if (held) {
                s = std::move(local[--held]);
            } else {
                break;
            }
            if (s) push_children(*s);
        }
        return;
    } catch (const std::bad_alloc&) {
    }
    // Memory ran out for the work list: walk down to a statement whose children have none and
    // free those children, again from the top each time. Slower, but it needs nothing.
    const auto has_lists = [](Stmt& s) {
        bool any = false;
        for_each_list(s, [&any](StmtList& l) { any = any || !l.empty(); });
        return any;
    };
    for (;;) {
        Stmt* at = this;
        for (;;) {
            Stmt* deeper = nullptr;
            for_each_list(*at, [&](StmtList& list) {
                for (auto& child : list)
                    if (!deeper && child && has_lists(*child)) deeper = child.get();
            });
            if (!deeper) break;
            at = deeper;
        }
        if (at == this) break;  // what is left below are leaves, freed with the members
        for_each_list(*at, [](StmtList& l) { l.clear(); });
    }
}

StmtPtr Stmt::group(Token name, std::vector<Token> params, StmtList statements) {
    return make<GroupStmt>(nullptr, std::move(name), NodeList<Token>(params.begin(), params.end()),
                           std::move(statements));
}

StmtPtr Stmt::use(Token name) { return make<UseStmt>(nullptr, std::move(name)); }

StmtPtr Stmt::if_(ExprPtr condition, bool invert, StmtList then_branch, StmtList else_branch) {
    return make<IfStmt>(nullptr, std::move(condition), invert, std::move(then_branch), std::move(else_branch));
}

StmtPtr Stmt::while_(ExprPtr condition, bool invert, StmtList body) {
    return make<WhileStmt>(nullptr, std::move(condition), invert, std::move(body));
}

StmtPtr Stmt::exec(Token name, NodeList<ast::Arg> args, Span span) {
    return make<ExecStmt>(nullptr, std::move(name), std::move(args), span);
}

StmtPtr Stmt::parallel(NodeList<ExecStmt> calls, bool race) {
    return make<ParallelStmt>(nullptr, std::move(calls), race);
}

StmtPtr Stmt::var(Token name, ExprPtr value) {
    return make<VarStmt>(nullptr, std::move(name), std::move(value));
}

StmtPtr Stmt::return_(Token tok) { return make<ReturnStmt>(nullptr, std::move(tok)); }
StmtPtr Stmt::yield(Token tok) { return make<YieldStmt>(nullptr, std::move(tok)); }
StmtPtr Stmt::break_(Token tok) { return make<BreakStmt>(nullptr, std::move(tok)); }

}  // namespace vesk
