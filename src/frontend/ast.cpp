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
            for_each_list(*child, [&any](StmtList& l) { any = any || !l.empty(); });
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

// Long operator chains make trees as deep as they are long, so a subtree is torn down from a work
// list: every node is emptied of its children before it dies, and so its own destructor has
// nothing left to recurse into. A node without grandchildren skips the list and its allocation.
Expr::~Expr() {
    bool deep = false;
    for_each_child(*this, [&deep](ExprPtr& p) { deep = deep || (p && has_children(*p)); });
    if (!deep) return;
    std::vector<ExprPtr> pending;
    pending.reserve(16);
    take_children(pending);
    while (!pending.empty()) {
        ExprPtr e = std::move(pending.back());
        pending.pop_back();
        e->take_children(pending);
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
    std::vector<StmtPtr> pending;
    pending.reserve(16);
    take_children(pending);
    while (!pending.empty()) {
        StmtPtr s = std::move(pending.back());
        pending.pop_back();
        s->take_children(pending);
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
