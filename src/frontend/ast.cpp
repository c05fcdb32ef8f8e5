#include "frontend/ast.h"

namespace vesk {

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

void move_all(StmtList& from, std::vector<StmtPtr>& to) {
    for (auto& s : from) to.push_back(std::move(s));
    from.clear();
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
    return std::make_unique<Expr>(BinaryExpr{std::move(left), std::move(op), std::move(right)});
}

ExprPtr Expr::grouping(ExprPtr expression, bool abs) {
    return std::make_unique<Expr>(GroupingExpr{std::move(expression), abs});
}

ExprPtr Expr::literal(Literal value) {
    return std::make_unique<Expr>(LiteralExpr{std::move(value)});
}

ExprPtr Expr::logical(ExprPtr left, Token op, ExprPtr right) {
    return std::make_unique<Expr>(LogicalExpr{std::move(left), std::move(op), std::move(right)});
}

ExprPtr Expr::unary(Token op, ExprPtr right) {
    return std::make_unique<Expr>(UnaryExpr{std::move(op), std::move(right)});
}

ExprPtr Expr::variable(Token name) {
    return std::make_unique<Expr>(VariableExpr{std::move(name)});
}

// ---- Statements ------------------------------------------------------------------------------

void Stmt::take_children(std::vector<StmtPtr>& out) {
    for_each_list(*this, [&out](StmtList& list) { move_all(list, out); });
}

// An else-if chain nests each link in the else branch of the one before, so statements are torn
// down from a work list for the same reason as expressions.
Stmt::~Stmt() {
    if (!has_grandchildren(*this)) return;
    try {
        std::vector<StmtPtr> pending;
        pending.reserve(16);
        take_children(pending);
        while (!pending.empty()) {
            StmtPtr s = std::move(pending.back());
            pending.pop_back();
            s->take_children(pending);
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
    return std::make_unique<Stmt>(GroupStmt{std::move(name), std::move(params), std::move(statements)});
}

StmtPtr Stmt::use(Token name) {
    return std::make_unique<Stmt>(UseStmt{std::move(name)});
}

StmtPtr Stmt::if_(ExprPtr condition, bool invert, StmtList then_branch, StmtList else_branch) {
    return std::make_unique<Stmt>(
        IfStmt{std::move(condition), invert, std::move(then_branch), std::move(else_branch)});
}

StmtPtr Stmt::while_(ExprPtr condition, bool invert, StmtList body) {
    return std::make_unique<Stmt>(WhileStmt{std::move(condition), invert, std::move(body)});
}

StmtPtr Stmt::exec(Token name, std::vector<ast::Arg> args, Span span) {
    return std::make_unique<Stmt>(ExecStmt{std::move(name), std::move(args), span});
}

StmtPtr Stmt::parallel(std::vector<ExecStmt> calls, bool race) {
    return std::make_unique<Stmt>(ParallelStmt{std::move(calls), race});
}

StmtPtr Stmt::var(Token name, ExprPtr value) {
    return std::make_unique<Stmt>(VarStmt{std::move(name), std::move(value)});
}

StmtPtr Stmt::return_(Token tok) { return std::make_unique<Stmt>(ReturnStmt{std::move(tok)}); }
StmtPtr Stmt::yield(Token tok) { return std::make_unique<Stmt>(YieldStmt{std::move(tok)}); }
StmtPtr Stmt::break_(Token tok) { return std::make_unique<Stmt>(BreakStmt{std::move(tok)}); }

}  // namespace vesk
