#include "frontend/parser.h"

#include <pthread.h>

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

// One level of nesting, held while that level is parsed; leaving it, by success or failure,
// gives the level back.
class Parser::Nesting {
public:
    explicit Nesting(Parser* p) : p_(p) {}
    Nesting(Nesting&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Nesting& operator=(Nesting&&) = delete;
    ~Nesting() {
        if (p_) --p_->depth_;
    }

private:
    Parser* p_;
};

namespace {

// The lowest address of the calling thread's stack (stacks grow down on every target built for),
// or null when the system does not say.
const char* stack_floor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* low = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return got == 0 ? static_cast<const char*>(low) : nullptr;
}

}  // namespace

// The level limit alone still lets a thread with a small stack (128 KB is common) overflow it:
// each level costs the parser a kilobyte or more. So past a few levels the parser also measures
// what it used: it stops, with the same error, before the stack it started with would be more
// than half gone. The walkers that follow recurse once per level too, but from where parsing
// began and with smaller frames, so what the parser left them is enough.
Result<Parser::Nesting> Parser::enter() {
    if (depth_ >= max_depth) return fail(error(peek(), kTooDeep));
    if (depth_ >= kStackCheckDepth) {
        const char* here = static_cast<const char*>(__builtin_frame_address(0));
        if (!stack_room_) {
            const char* floor = stack_floor();
            stack_room_ = floor && floor < stack_top_ ? static_cast<std::size_t>(stack_top_ - floor) : SIZE_MAX;
        }
        const std::size_t used = here < stack_top_ ? static_cast<std::size_t>(stack_top_ - here) : 0;
        if (stack_room_ != SIZE_MAX && (used * 2 + kStackReserve > stack_room_)) return fail(error(peek(), kTooDeep));
    }
    ++depth_;
    return Nesting(this);
}

Parser::Parser(Lexer lexer)
    : tokens_(std::move(lexer)), stack_top_(static_cast<const char*>(__builtin_frame_address(0))) {}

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
        if (auto s = interrupt_check_(interrupt_data_); !s) stopped_ = std::move(s.error());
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
    if (!token) return Error::end_of_stream(std::move(msg)).with_span(tokens_.end_span());
    const std::string_view source = tokens_.source();
    const std::size_t offset = std::min(token->start, source.size());
    if (offset < line_offset_) {
        line_offset_ = 0;
        line_ = 1;
    }
    const auto between = source.substr(line_offset_, offset - line_offset_);
    line_ += static_cast<std::uint64_t>(std::count(between.begin(), between.end(), '\n'));
    line_offset_ = offset;
    return Error::parse(token->to_owned_on_line(line_), std::move(msg)).with_span(token->span);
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
    auto nest = enter();
    if (!nest) return fail(std::move(nest.error()));
    skip();  // the "{", known to be there
    auto body = block_body();
    if (!body) return fail(std::move(body.error()));
    return spanned(Stmt::make<GroupStmt>(&arena_, std::move(*name), params.take(), std::move(*body)), first.to(last_));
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
    // the others come and go, and a kept statement should not hold on to a whole block.
    return spanned(Stmt::use(std::move(name)), first.to(last_));
}

// statement -> if_statement | while_statement | parallel_statement | var_statement
//            | "yield" ";" | "return" ";" | "break" ";" | exec_statement
Result<StmtPtr> Parser::statement() {
    const Token* next = peek();
    if (!next) return fail(error(nullptr, kStatementStart));
    switch (next->ty) {
        case TokenType::If:
        case TokenType::Unless: return if_statement();
        case TokenType::While:
        case TokenType::Until: return while_statement();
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

// block_body -> statement* "}"   (the "{" already consumed)
Result<StmtList> Parser::block_body() {
    Pending<StmtPtr> statements(pending_statements_);
    while (!check(TokenType::RightBrace)) {
        auto s = statement();
        if (!s) return fail(std::move(s.error()));
        statements.push(std::move(*s));
    }
    skip();
    return statements.take<StmtList>(NodeAllocator<StmtPtr>(&arena_));
}

// if_statement -> ( "if" | "unless" ) expression "{" statement* "}"
//                 ( "else" ( if_statement | "{" statement* "}" ) )?
// An else-if chain is read link by link in this loop, not by recursion, and its links share one
// level of nesting: a chain is as long as the script makes it.
Result<StmtPtr> Parser::if_statement() {
    auto nest = enter();
    if (!nest) return fail(std::move(nest.error()));
    StmtPtr head;
    StmtList* link = nullptr;  // the else branch that receives the next link
    std::size_t links = 0;     // each link's span runs to the end of the whole ladder
    for (;;) {
        const Token keyword = advance();
        const bool invert = keyword.ty == TokenType::Unless;
        auto condition = expression();
        if (!condition) return fail(std::move(condition.error()));
        if (auto brace = expect(TokenType::LeftBrace, "Expect '{' after condition"); !brace) {
            return fail(std::move(brace.error()));
        }
        auto then_branch = block_body();
        if (!then_branch) return fail(std::move(then_branch.error()));
        StmtPtr node = spanned(Stmt::make<IfStmt>(&arena_, std::move(*condition), invert, std::move(*then_branch), StmtList{}), keyword.span);
        ++links;
        StmtList* else_branch = &std::get<IfStmt>(node->node).else_branch;
        if (link) {
            link->push_back(std::move(node));
        } else {
            head = std::move(node);
        }
        link = else_branch;

        if (!matches(TokenType::Else)) break;
        if (check(TokenType::If) || check(TokenType::Unless)) continue;
        if (!matches(TokenType::LeftBrace)) {
            return fail(error(peek(), "Expect '{' or another 'if' statement after 'else'"));
        }
        auto else_body = block_body();
        if (!else_body) return fail(std::move(else_body.error()));
        *link = std::move(*else_body);
        break;
    }
    Stmt* l = head.get();
    for (std::size_t k = 0; k < links; ++k) {
        l->span = l->span.to(last_);
        if (k + 1 < links) l = std::get<IfStmt>(l->node).else_branch.front().get();  // the next link, alone there
    }
    return head;
}

// while_statement -> ( "while" | "until" ) expression "{" statement* "}"
Result<StmtPtr> Parser::while_statement() {
    auto nest = enter();
    if (!nest) return fail(std::move(nest.error()));
    const Token keyword = advance();
    const bool invert = keyword.ty == TokenType::Until;
    auto condition = expression();
    if (!condition) return fail(std::move(condition.error()));
    if (auto brace = expect(TokenType::LeftBrace, "Expect '{' after condition"); !brace) {
        return fail(std::move(brace.error()));
    }
    const bool outer = std::exchange(in_loop_, true);
    auto body = block_body();
    in_loop_ = outer;
    if (!body) return fail(std::move(body.error()));
    return spanned(Stmt::make<WhileStmt>(&arena_, std::move(*condition), invert, std::move(*body)), keyword.span.to(last_));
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
Result<ExprPtr> Parser::expression() { return binary(1); }

// or         -> xor ( "or" xor )*
// xor        -> and ( Xor and )*
// and        -> equality ( "and" equality )*
// equality   -> comparison ( ( "!=" | "==" ) comparison )*
// comparison -> term ( ( ">" | ">=" | "<" | "<=" ) term )*
// term       -> factor ( ( "-" | "+" ) factor )*
// factor     -> exp ( ( "/" | "*" | "%" ) exp )*
// exp        -> unary ( "^" unary )*
// All of these levels at once, by precedence climbing: parses operands joined by operators of at
// least `min_precedence`, each level grouping to the left. A run of operators of one level is a
// loop, so a chain of any length costs no stack; recursion happens only when a tighter operator
// follows, at most once per level.
Result<ExprPtr> Parser::binary(int min_precedence) {
    auto first = unary();
    if (!first) return first;
    ExprPtr left = std::move(*first);
    for (;;) {
        const Token* next = peek();
        const int prec = next ? precedence(next->ty) : 0;
        if (prec < min_precedence || prec == 0) return left;
        Token op = advance();
        auto right = binary(prec + 1);
        if (!right) return right;
        const Span span = left->span.to((*right)->span);
        left = spanned(prec <= kLogicalPrecedence ? Expr::make<LogicalExpr>(&arena_, std::move(left), std::move(op), std::move(*right))
                                                  : Expr::make<BinaryExpr>(&arena_, std::move(left), std::move(op), std::move(*right)),
                       span);
    }
}

// unary -> ( "not" | "-" ) unary | primary
Result<ExprPtr> Parser::unary() {
    if (check(TokenType::Not) || check(TokenType::Minus)) {
        auto nest = enter();
        if (!nest) return fail(std::move(nest.error()));
        Token op = advance();
        auto right = unary();
        if (!right) return right;
        const Span span = op.span.to((*right)->span);
        return spanned(Expr::make<UnaryExpr>(&arena_, std::move(op), std::move(*right)), span);
    }
    return primary();
}

// primary -> "true" | "false" | "nil" | Num | Str | Ident
//          | "(" expression ")" | "|" expression "|"
Result<ExprPtr> Parser::primary() {
    const Token* next = peek();
    if (!next) return fail(error(nullptr, "Expect expression"));
    switch (next->ty) {
        case TokenType::True: skip(); return spanned(Expr::make<LiteralExpr>(&arena_, Literal{std::in_place_type<bool>, true}), last_);
        case TokenType::False: skip(); return spanned(Expr::make<LiteralExpr>(&arena_, Literal{std::in_place_type<bool>, false}), last_);
        case TokenType::Nil: skip(); return spanned(Expr::make<LiteralExpr>(&arena_, Literal{std::monostate{}}), last_);
        // Leaves are made from the token where the lexer holds it, before it is let go.
        case TokenType::Num:
        case TokenType::Str: {
            ExprPtr leaf = spanned(Expr::make<LiteralExpr>(&arena_, *next->literal), next->span);
            skip();
            return leaf;
        }
        case TokenType::Ident: {
            ExprPtr leaf = spanned(Expr::make<VariableExpr>(&arena_, *next), next->span);
            skip();
            return leaf;
        }
        case TokenType::LeftParen:
        case TokenType::Bar: {
            const bool abs = next->ty == TokenType::Bar;
            auto nest = enter();
            if (!nest) return fail(std::move(nest.error()));
            skip();
            const Span open = last_;
            auto inner = expression();
            if (!inner) return inner;
            auto close = abs ? expect(TokenType::Bar, "Expect closing '|' in absolute value expression")
                             : expect(TokenType::RightParen, "Expect ')' after expression");
            if (!close) return fail(std::move(close.error()));
            return spanned(Expr::make<GroupingExpr>(&arena_, std::move(*inner), abs), open.to(last_));
        }
        default: return fail(error(next, "Expect expression"));
    }
}

}  // namespace vesk
