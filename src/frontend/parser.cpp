#include "common/errors.h"
#include "frontend/parser.h"

#include "common/host_call.h"

#include <algorithm>
#include <utility>

namespace vesk {

namespace {

constexpr const char* kStatementStart = "Statements must be conditionals, loops, assignments, or calls";
constexpr const char* kTooDeep =
    "Nesting too deep: more than 200 levels of brackets, bars, prefix operators or blocks";
static_assert(Parser::max_depth == 200, "keep kTooDeep in step with max_depth");

// Binding strength of a binary operator, 1 the loosest; 0 for any other token.
int precedence(TokenType ty) {
    switch (ty) {
        case TokenType::Or: return 1;
        case TokenType::Xor: return 2;
        case TokenType::And: return 3;
        case TokenType::BangEqual:
        case TokenType::EqualEqual: return 4;
        case TokenType::Greater:
        case TokenType::GreaterEqual:
        case TokenType::Less:
        case TokenType::LessEqual: return 5;
        case TokenType::Minus:
        case TokenType::Plus: return 6;
        case TokenType::Slash:
        case TokenType::Star:
        case TokenType::Percent: return 7;
        case TokenType::Caret: return 8;
        default: return 0;
    }
}

constexpr int kLogicalPrecedence = 3;  // `or`, xor and `and` make Logical nodes, the rest Binary

bool starts_declaration(TokenType ty) {
    switch (ty) {
        case TokenType::Group:
        case TokenType::Parallel:
        case TokenType::Race:
        case TokenType::Sequence:
        case TokenType::While:
        case TokenType::Until:
        case TokenType::If:
        case TokenType::Unless:
        case TokenType::Use:
            return true;
        default:
            return false;
    }
}

// Gives a new node the span of the source it was parsed from.
template <class Ptr>
Ptr spanned(Ptr node, Span span) {
    node->span = span;
    return node;
}

}  // namespace

Parser::Parser(Lexer lexer) : tokens_(std::move(lexer)) {}

// ---- Nesting ---------------------------------------------------------------------------------

// Every level is counted here, the levels of blocks and of expressions alike; the level is given
// back where what opened it closes, or where an error unwinds it.
Status Parser::nest() {
    if (depth_ >= max_depth) [[unlikely]] return too_deep();
    ++depth_;
    return {};
}

Status Parser::too_deep() { return fail(error(peek(), kTooDeep)); }

// ---- Primitives ------------------------------------------------------------------------------

bool Parser::check(TokenType ty) {
    const Token* t = peek();
    return t && t->ty == ty;
}

bool Parser::matches(TokenType ty) {
    if (!check(ty)) return false;
    skip();
    return true;
}

// Out of skip(), so that the common path of every token needs no stack frame.
void Parser::check_interrupt() {
    interrupt_countdown_ = kInterruptPeriod;
    if (interrupt_check_) {
        // A C++ host's check that throws stops the parse with an error saying so.
        if (auto s = guard_host("the interrupt check", {}, {}, [&] { return interrupt_check_(interrupt_data_); }); !s)
            stopped_ = std::move(s.error());
    }
}

Token Parser::advance() {
    Token t = tokens_.peeked();
    skip();
    return t;
}

Result<Token> Parser::consume(TokenType ty, const char* msg) {
    if (check(ty)) return advance();
    return fail(error(peek(), msg));
}

Status Parser::expect(TokenType ty, const char* msg) {
    if (!check(ty)) return missing(msg);
    skip();
    return {};
}

// Out of expect(), so that the common path needs no room for an error.
Status Parser::missing(const char* msg) { return fail(error(peek(), msg)); }

Error Parser::error(const Token* token, std::string msg) {
    if (!token) return errors::with_span(errors::end_of_stream(std::move(msg)), tokens_.end_span());
    const std::string_view source = tokens_.source();
    const std::size_t offset = token->offset_in(source);
    if (offset < line_offset_) {
        line_offset_ = 0;
        line_ = 1;
    }
    const auto between = source.substr(line_offset_, offset - line_offset_);
    line_ += static_cast<std::uint64_t>(std::count(between.begin(), between.end(), '\n'));
    line_offset_ = offset;
    return errors::with_span(errors::parse(token->to_owned_on_line(line_), std::move(msg)), token->span);
}

// ---- Program and recovery --------------------------------------------------------------------

// program -> declaration* EOF
std::expected<StmtList, std::vector<Error>> Parser::parse() {
    StmtList statements;
    auto done = parse_each([&](StmtPtr s) { statements.push_back(std::move(s)); });
    if (!done) return std::unexpected(std::move(done.error()));
    return statements;
}

std::expected<void, std::vector<Error>> Parser::parse_each(const std::function<void(StmtPtr)>& each) {
    while (!is_finished()) {
        if (StmtPtr s = declaration(); s && errors_.empty()) each(std::move(s));
    }
    if (stopped_) return std::unexpected(std::vector<Error>{*stopped_});
    for (const Error& e : tokens_.errors()) errors_.push_back(e);
    if (!errors_.empty()) return std::unexpected(errors_);
    return {};
}

// declaration -> group_declaration | parallel_statement | use_statement | statement
StmtPtr Parser::declaration() {
    Result<StmtPtr> result = [this]() -> Result<StmtPtr> {
        switch (peek()->ty) {
            case TokenType::Group: return group_declaration();
            case TokenType::Parallel:
            case TokenType::Race: return parallel_statement();
            case TokenType::Use: return use_statement();
            default: return statement();
        }
    }();
    if (result) return std::move(*result);
    errors_.push_back(std::move(result.error()));
    synchronize();
    return nullptr;
}

// Skips to the likely start of the next declaration: just past a ";", or before a keyword that
// opens a declaration or a block statement.
void Parser::synchronize() {
    if (is_finished()) return;
    TokenType last = peek()->ty;
    skip();
    while (const Token* next = peek()) {
        if (last == TokenType::Semicolon || starts_declaration(next->ty)) return;
        last = next->ty;
        skip();
    }
}

// ---- Statements ------------------------------------------------------------------------------

// group_declaration -> "group" Word ( Word | Ident )* "{" statement* "}"
Result<StmtPtr> Parser::group_declaration() {
    skip();
    const Span first = last_;
    auto name = consume(TokenType::Word, "Expect group name after keyword 'group'");
    if (!name) return fail(std::move(name.error()));
    Pending<Token> params(pending_params_);
    while (!check(TokenType::LeftBrace)) {
        if (!check(TokenType::Word) && !check(TokenType::Ident)) {
            return fail(error(peek(), "Group parameters can only be identifiers or words"));
        }
        params.push(advance());
    }
    if (auto nested = nest(); !nested) return fail(std::move(nested.error()));
    skip();  // the "{", known to be there
    OpenBlock& group = blocks_.emplace_back();
    group.kind = OpenBlock::Kind::Group;
    group.base = pending_statements_.size();
    group.first = first;
    group.name = std::move(*name);
    group.params = params.take<NodeList<Token>>(NodeAllocator<Token>(&arena_));
    return statements(blocks_.size() - 1, true);
}

// use_statement -> "use" Ident ";"
Result<StmtPtr> Parser::use_statement() {
    skip();
    const Span first = last_;
    if (!check(TokenType::Ident)) return fail(error(peek(), "Expect identifier after 'use'"));
    Token name = advance();
    if (auto semi = expect(TokenType::Semicolon, "Expect ';' after 'use' statement"); !semi) {
        return fail(std::move(semi.error()));
    }
    // Outside the arena: a script compiled statement by statement keeps its `use` statements while
    // the others come and go, and a kept statement should not hold on to a whole block. A tree
    // the arena owns is dropped whole, and there every node must be the arena's.
    NodeArena* arena = arena_.owns_tree() ? &arena_ : nullptr;
    return spanned(Stmt::make<UseStmt>(arena, std::move(name)), first.to(last_));
}

// statement -> if_statement | while_statement | parallel_statement | var_statement
//            | "yield" ";" | "return" ";" | "break" ";" | exec_statement
// if_statement -> ( "if" | "unless" ) expression "{" statement* "}"
//                 ( "else" ( if_statement | "{" statement* "}" ) )?
// while_statement -> ( "while" | "until" ) expression "{" statement* "}"
Result<StmtPtr> Parser::statement() { return statements(blocks_.size(), false); }

// Reads statements within blocks within blocks without a call per level: each block statement
// still open is a frame on `blocks_`, which a block's "}" completes, and the statement it makes
// joins the block around it. Returns once the frame at `bottom` is complete, or (with none open)
// when one statement is. `opened`: the caller has just opened the frame at `bottom` (a group).
Result<StmtPtr> Parser::statements(std::size_t bottom, bool opened) {
    for (;;) {
        StmtPtr done;  // null while a block has just been opened
        if (!opened) {
            auto s = simple_or_open();
            if (!s) return unwind_blocks(bottom, std::move(s.error()));
            done = std::move(*s);
        }
        opened = false;
        for (;;) {
            if (done) {
                if (blocks_.size() == bottom) return done;
                pending_statements_.push_back(std::move(done));
            }
            // block_body -> statement* "}"
            if (!check(TokenType::RightBrace)) break;
            skip();
            auto closed = close_block();
            if (!closed) return unwind_blocks(bottom, std::move(closed.error()));
            done = std::move(*closed);
        }
    }
}

// A statement without a block; or the head of a block statement, whose frame it opens, and then
// nothing.
Result<StmtPtr> Parser::simple_or_open() {
    const Token* next = peek();
    if (!next) return fail(error(nullptr, kStatementStart));
    switch (next->ty) {
        case TokenType::If:
        case TokenType::Unless: {
            // An else-if chain is read link by link in one frame, and its links share one level
            // of nesting: a chain is as long as the script makes it.
            if (auto nested = nest(); !nested) return fail(std::move(nested.error()));
            OpenBlock& ladder = blocks_.emplace_back();
            ladder.kind = OpenBlock::Kind::If;
            ladder.base = pending_statements_.size();
            if (auto head = if_link(); !head) return fail(std::move(head.error()));
            return nullptr;
        }
        case TokenType::While:
        case TokenType::Until: {
            if (auto nested = nest(); !nested) return fail(std::move(nested.error()));
            {
                OpenBlock& loop = blocks_.emplace_back();
                loop.kind = OpenBlock::Kind::While;
                loop.base = pending_statements_.size();
                loop.outer_in_loop = in_loop_;
                loop.invert = next->ty == TokenType::Until;
                skip();
                loop.first = last_;
            }
            auto condition = expression();
            if (!condition) return fail(std::move(condition.error()));
            blocks_.back().condition = std::move(*condition);
            if (auto brace = expect(TokenType::LeftBrace, "Expect '{' after condition"); !brace) {
                return fail(std::move(brace.error()));
            }
            in_loop_ = true;
            return nullptr;
        }
        case TokenType::Parallel:
        case TokenType::Race: return parallel_statement();
        case TokenType::Ident: return var_statement();
        case TokenType::Yield: return keyword_statement("Expect ';' after 'yield'");
        case TokenType::Return: return keyword_statement("Expect ';' after 'return'");
        case TokenType::Break:
            if (!in_loop_) return fail(error(next, "'break' is not allowed outside of loops"));
            return keyword_statement("Expect ';' after 'break'");
        case TokenType::Word: return exec_statement();
        default: return fail(error(next, kStatementStart));
    }
}

// The head of the next link of the ladder on top, up to its block's "{".
Status Parser::if_link() {
    {
        OpenBlock& ladder = blocks_.back();
        ladder.invert = peek()->ty == TokenType::Unless;
        skip();
        ladder.first = last_;
    }
    auto condition = expression();
    if (!condition) return fail(std::move(condition.error()));
    blocks_.back().condition = std::move(*condition);
    return expect(TokenType::LeftBrace, "Expect '{' after condition");
}

// The frame on top has met its block's "}": the statement it makes, or null when a ladder reads
// on, into another link or its else block.
Result<StmtPtr> Parser::close_block() {
    OpenBlock& b = blocks_.back();
    const auto first = pending_statements_.begin() + static_cast<std::ptrdiff_t>(b.base);
    StmtList body(std::make_move_iterator(first), std::make_move_iterator(pending_statements_.end()),
                  NodeAllocator<StmtPtr>(&arena_));
    pending_statements_.erase(first, pending_statements_.end());
    switch (b.kind) {
        case OpenBlock::Kind::While: {
            in_loop_ = b.outer_in_loop;
            StmtPtr loop = spanned(Stmt::make<WhileStmt>(&arena_, std::move(b.condition), b.invert, std::move(body)),
                                   b.first.to(last_));
            leave_block();
            return loop;
        }
        case OpenBlock::Kind::Group: {
            StmtPtr group = spanned(Stmt::make<GroupStmt>(&arena_, std::move(b.name), std::move(b.params), std::move(body)),
                                    b.first.to(last_));
            leave_block();
            return group;
        }
        case OpenBlock::Kind::If: break;
    }
    if (b.in_else) {
        *b.link = std::move(body);
        return end_ladder();
    }
    // Every list of the tree comes from the arena, this one too (an else link is added to it
    // later): a tree the arena owns is dropped without its lists being freed one by one.
    StmtPtr node = spanned(Stmt::make<IfStmt>(&arena_, std::move(b.condition), b.invert, std::move(body),
                                              StmtList(NodeAllocator<StmtPtr>(&arena_))),
                           b.first);
    ++b.links;
    StmtList* else_branch = &std::get<IfStmt>(node->node).else_branch;
    if (b.link) {
        b.link->push_back(std::move(node));
    } else {
        b.head = std::move(node);
    }
    b.link = else_branch;
    if (!matches(TokenType::Else)) return end_ladder();
    if (check(TokenType::If) || check(TokenType::Unless)) {
        if (auto head = if_link(); !head) return fail(std::move(head.error()));
        return nullptr;
    }
    if (!matches(TokenType::LeftBrace)) return fail(error(peek(), "Expect '{' or another 'if' statement after 'else'"));
    b.in_else = true;
    return nullptr;
}

// The ladder on top is complete: every link's span runs to its end.
StmtPtr Parser::end_ladder() {
    OpenBlock& ladder = blocks_.back();
    Stmt* l = ladder.head.get();
    for (std::size_t k = 0; k < ladder.links; ++k) {
        l->span = l->span.to(last_);
        if (k + 1 < ladder.links) l = std::get<IfStmt>(l->node).else_branch.front().get();  // the next link, alone there
    }
    StmtPtr head = std::move(ladder.head);
    leave_block();
    return head;
}

void Parser::leave_block() {
    blocks_.pop_back();
    --depth_;
}

// Drops the frames above `bottom` after an error, with the statements read into their blocks,
// and gives back their levels and the loops' `break` permission.
std::unexpected<Error> Parser::unwind_blocks(std::size_t bottom, Error e) {
    if (blocks_.size() > bottom) {
        const auto first = pending_statements_.begin() + static_cast<std::ptrdiff_t>(blocks_[bottom].base);
        pending_statements_.erase(first, pending_statements_.end());
        while (blocks_.size() > bottom) {
            if (blocks_.back().kind == OpenBlock::Kind::While) in_loop_ = blocks_.back().outer_in_loop;
            leave_block();
        }
    }
    return fail(std::move(e));
}

// keyword_statement -> ( "yield" | "return" | "break" ) ";"
Result<StmtPtr> Parser::keyword_statement(const char* msg) {
    Token tok = advance();
    if (auto semi = expect(TokenType::Semicolon, msg); !semi) return fail(std::move(semi.error()));
    const Span span = tok.span.to(last_);
    switch (tok.ty) {
        case TokenType::Yield: return spanned(Stmt::make<YieldStmt>(&arena_, std::move(tok)), span);
        case TokenType::Return: return spanned(Stmt::make<ReturnStmt>(&arena_, std::move(tok)), span);
        default: return spanned(Stmt::make<BreakStmt>(&arena_, std::move(tok)), span);
    }
}

// var_statement -> Ident ( "=" | "+=" | "-=" | "*=" | "/=" | "%=" | "^=" ) expression ";"
// A compound assignment is the plain assignment of a Binary node whose operator token is
// artificial: `$x *= 2 + 3` assigns `$x * (2 + 3)`.
Result<StmtPtr> Parser::var_statement() {
    Token name = advance();
    if (is_finished()) return fail(error(nullptr, "Expected assignment operator"));
    Token op = advance();
    const char* binary_op = nullptr;
    TokenType binary_ty = TokenType::Plus;
    switch (op.ty) {
        case TokenType::Equal: break;
        case TokenType::PlusEqual: binary_op = "+"; binary_ty = TokenType::Plus; break;
        case TokenType::MinusEqual: binary_op = "-"; binary_ty = TokenType::Minus; break;
        case TokenType::StarEqual: binary_op = "*"; binary_ty = TokenType::Star; break;
        case TokenType::SlashEqual: binary_op = "/"; binary_ty = TokenType::Slash; break;
        case TokenType::PercentEqual: binary_op = "%"; binary_ty = TokenType::Percent; break;
        case TokenType::CaretEqual: binary_op = "^"; binary_ty = TokenType::Caret; break;
        default: return fail(error(&op, "Expected assignment operator"));
    }
    auto value = expression();
    if (!value) return fail(std::move(value.error()));
    ExprPtr assigned = std::move(*value);
    if (binary_op) {
        const Span span = name.span.to(assigned->span);
        assigned = spanned(Expr::make<BinaryExpr>(&arena_, spanned(Expr::make<VariableExpr>(&arena_, name), name.span),
                                        Token::artificial(binary_ty, binary_op), std::move(assigned)),
                           span);
    }
    if (auto semi = expect(TokenType::Semicolon, "Expect ';' after assignment"); !semi) {
        return fail(std::move(semi.error()));
    }
    const Span span = name.span.to(last_);
    return spanned(Stmt::make<VarStmt>(&arena_, std::move(name), std::move(assigned)), span);
}

// exec_statement -> Word argument* ";"
Result<StmtPtr> Parser::exec_statement() {
    auto c = call();
    if (!c) return fail(std::move(c.error()));
    return spanned(Stmt::make<ExecStmt>(&arena_, std::move(c->name), std::move(c->args), c->span), c->span);
}

// call -> token argument* ";"      argument -> Word | expression
// The name is whatever token comes first: a statement only gets here on a Word, while a parallel
// block takes any token and leaves its validity to the code generator. Arguments need no
// separator; each expression ends where no operator can continue it.
Result<ExecStmt> Parser::call() {
    Token name = advance();
    Pending<ast::Arg> args(pending_args_);
    while (!check(TokenType::Semicolon)) {
        if (check(TokenType::Word)) {
            args.emplace(tokens_.peeked());
            skip();
            continue;
        }
        auto value = expression();
        if (!value) return fail(std::move(value.error()));
        args.push(ast::Arg(std::move(*value)));
    }
    skip();
    const Span span = name.span.to(last_);
    return ExecStmt{std::move(name), args.take<NodeList<ast::Arg>>(NodeAllocator<ast::Arg>(&arena_)), span};
}

// parallel_statement -> ( "parallel" | "race" ) "{" call* "}"
Result<StmtPtr> Parser::parallel_statement() {
    const Token keyword = advance();
    const bool race = keyword.ty == TokenType::Race;
    auto calls = parallel_block();
    if (!calls) return fail(std::move(calls.error()));
    return spanned(Stmt::make<ParallelStmt>(&arena_, std::move(*calls), race), keyword.span.to(last_));
}

Result<NodeList<ExecStmt>> Parser::parallel_block() {
    if (auto brace = expect(TokenType::LeftBrace, "Expect '{' after 'parallel' keyword"); !brace) {
        return fail(std::move(brace.error()));
    }
    Pending<ExecStmt> calls(pending_calls_);
    while (!check(TokenType::RightBrace)) {
        // A block cut off by the end of the input has no entry name to take.
        if (is_finished()) return fail(error(nullptr, "Expect '}' after parallel statement"));
        auto c = call();
        if (!c) return fail(std::move(c.error()));
        calls.push(std::move(*c));
    }
    skip();
    return calls.take<NodeList<ExecStmt>>(NodeAllocator<ExecStmt>(&arena_));
}

// ---- Expressions -----------------------------------------------------------------------------

// expression -> or
// or         -> xor ( "or" xor )*
// xor        -> and ( Xor and )*
// and        -> equality ( "and" equality )*
// equality   -> comparison ( ( "!=" | "==" ) comparison )*
// comparison -> term ( ( ">" | ">=" | "<" | "<=" ) term )*
// term       -> factor ( ( "-" | "+" ) factor )*
// factor     -> exp ( ( "/" | "*" | "%" ) exp )*
// exp        -> unary ( "^" unary )*
// unary      -> ( "not" | "-" ) unary | primary
// primary    -> "true" | "false" | "nil" | Num | Str | Ident
//             | "(" expression ")" | "|" expression "|"
// All of these at once, by operator precedence, without a call per level: the operators and
// brackets still open wait on `open_exprs_`, innermost last, and the left operands of the binary
// ones on `operands_`. An operator takes its right operand once an operator that binds no more
// tightly follows (every level groups to the left), a prefix operator takes its operand as soon
// as that is complete, and a bracket closes what is open inside it. A chain of any length, and
// nesting to the limit, cost the heap a few entries and the stack nothing.
Result<ExprPtr> Parser::expression() {
    const std::size_t open_base = open_exprs_.size();
    const std::size_t operand_base = operands_.size();
    for (;;) {
        // An operand, after any prefix operators and opening brackets, each a level of nesting.
        ExprPtr operand;
        for (;;) {
            const Token* next = peek();
            if (!next) return unwind_expression(open_base, operand_base, error(nullptr, "Expect expression"));
            OpenExpr::Kind opens = OpenExpr::Kind::Prefix;
            switch (next->ty) {
                case TokenType::True:
                case TokenType::False:
                    operand = Expr::make<LiteralExpr>(&arena_, Literal{std::in_place_type<bool>, next->ty == TokenType::True});
                    break;
                case TokenType::Nil: operand = Expr::make<LiteralExpr>(&arena_, Literal{std::monostate{}}); break;
                // Leaves are made from the token where the lexer holds it, before it is let go.
                case TokenType::Num:
                case TokenType::Str: operand = Expr::make<LiteralExpr>(&arena_, *next->literal); break;
                case TokenType::Ident: operand = Expr::make<VariableExpr>(&arena_, *next); break;
                case TokenType::Not:
                case TokenType::Minus: opens = OpenExpr::Kind::Prefix; break;
                case TokenType::LeftParen: opens = OpenExpr::Kind::Paren; break;
                case TokenType::Bar: opens = OpenExpr::Kind::Bar; break;
                default: return unwind_expression(open_base, operand_base, error(next, "Expect expression"));
            }
            if (operand) {
                operand->span = next->span;
                skip();
                break;
            }
            if (auto nested = nest(); !nested) return unwind_expression(open_base, operand_base, std::move(nested.error()));
            OpenExpr& open = open_exprs_.emplace_back();
            open.kind = opens;
            if (opens == OpenExpr::Kind::Prefix) open.op = *next;
            skip();
            open.open = last_;
        }
        // What follows a complete operand: the prefix operators before it take it, and so do the
        // binary operators that bind at least as tightly as the next one; then that operator
        // waits for its right operand, or, with no operator next, the innermost bracket closes
        // (and its grouping is a complete operand in turn) or the expression ends.
        for (;;) {
            while (open_exprs_.size() > open_base && open_exprs_.back().kind == OpenExpr::Kind::Prefix) {
                OpenExpr& prefix = open_exprs_.back();
                const Span span = prefix.op.span.to(operand->span);
                operand = spanned(Expr::make<UnaryExpr>(&arena_, std::move(prefix.op), std::move(operand)), span);
                open_exprs_.pop_back();
                --depth_;
            }
            const Token* next = peek();
            const int prec = next ? precedence(next->ty) : 0;
            while (open_exprs_.size() > open_base && open_exprs_.back().kind == OpenExpr::Kind::Binary &&
                   open_exprs_.back().precedence >= prec) {
                OpenExpr& op = open_exprs_.back();
                ExprPtr left = std::move(operands_.back());
                operands_.pop_back();
                const Span span = left->span.to(operand->span);
                operand = spanned(op.precedence <= kLogicalPrecedence
                                      ? Expr::make<LogicalExpr>(&arena_, std::move(left), std::move(op.op), std::move(operand))
                                      : Expr::make<BinaryExpr>(&arena_, std::move(left), std::move(op.op), std::move(operand)),
                                  span);
                open_exprs_.pop_back();
            }
            if (prec > 0) {
                operands_.push_back(std::move(operand));
                OpenExpr& op = open_exprs_.emplace_back();
                op.kind = OpenExpr::Kind::Binary;
                op.precedence = static_cast<std::uint8_t>(prec);
                op.op = *next;
                skip();
                break;
            }
            if (open_exprs_.size() == open_base) return operand;
            const bool abs = open_exprs_.back().kind == OpenExpr::Kind::Bar;
            auto close = abs ? expect(TokenType::Bar, "Expect closing '|' in absolute value expression")
                             : expect(TokenType::RightParen, "Expect ')' after expression");
            if (!close) return unwind_expression(open_base, operand_base, std::move(close.error()));
            operand = spanned(Expr::make<GroupingExpr>(&arena_, std::move(operand), abs), open_exprs_.back().open.to(last_));
            open_exprs_.pop_back();
            --depth_;
        }
    }
}

// Drops what the failed expression had open, giving back the levels of its brackets and prefix
// operators.
std::unexpected<Error> Parser::unwind_expression(std::size_t open_base, std::size_t operand_base, Error e) {
    while (open_exprs_.size() > open_base) {
        if (open_exprs_.back().kind != OpenExpr::Kind::Binary) --depth_;
        open_exprs_.pop_back();
    }
    operands_.erase(operands_.begin() + static_cast<std::ptrdiff_t>(operand_base), operands_.end());
    return fail(std::move(e));
}

}  // namespace vesk
