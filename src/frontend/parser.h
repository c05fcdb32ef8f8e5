// The parser: tokens to a syntax tree, reporting every syntax error of a script in one pass.
//
// It reads with one token of look-ahead. A failing top-level declaration records one error, skips
// ahead to a likely statement start (`synchronize`) and parsing goes on; there is no recovery
// inside a block, so one error abandons its whole top-level declaration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"
#include "vesk/error.h"

namespace vesk {

class Parser {
public:
    // How deeply brackets, absolute-value bars, prefix operators and blocks may nest; past this a
    // script gets a syntax error. The parser and the code generator keep what is open on the
    // heap, so their answer is the same on any thread, whatever the size of its stack; the limit
    // bounds the trees for a walker that recurses once per level (see ast.h). Chains
    // (`a + b + ...`, `else if ...`) are not nesting and have no limit.
    static constexpr std::size_t max_depth = 200;

    explicit Parser(Lexer lexer);

    // Keeps the tree's memory with the parser until it dies, so that a reader of the tree that
    // drops it wholesale may abandon its nodes rather than free them one by one (see NodeArena).
    // Only before parsing; the tree must then die before the parser.
    void own_tree() noexcept { arena_.own_tree(); }
    bool owns_tree() const noexcept { return arena_.owns_tree(); }

    // Asked every `kInterruptPeriod` tokens; an error it returns stops the parse, which then
    // reports that error alone.
    static constexpr std::uint32_t kInterruptPeriod = 4096;
    void set_interrupt_check(InterruptCheck hook, void* data) {
        interrupt_check_ = hook;
        interrupt_data_ = data;
    }

    // Parses the whole input. On success, the top-level statements; otherwise every error: the
    // syntax errors in the order found, then the lexer's errors. `errors()` keeps the same list.
    std::expected<StmtList, std::vector<Error>> parse();
    const std::vector<Error>& errors() const { return errors_; }
    // The same, handing each top-level statement to `each` as soon as it is parsed, so that a
    // caller may drop it (or compile it) before the next is read; none is handed over once a
    // syntax error has been found.
    std::expected<void, std::vector<Error>> parse_each(const std::function<void(StmtPtr)>& each);

    // One top-level declaration, for a reader that wants them one by one whatever their errors
    // (an editor): its statement, or null when it failed, its error then being the last of
    // `errors()`. The lexer's errors are not among them until parse() ends; see `lexer()`.
    StmtPtr next_declaration() { return declaration(); }
    const Lexer& lexer() const { return tokens_; }

    // One expression, for callers that parse a lone expression.
    Result<ExprPtr> expression();

    // The one-token look-ahead primitives.
    const Token* peek() { return stopped_ ? nullptr : tokens_.peek(); }  // stopped: as at the end
    bool is_finished() { return peek() == nullptr; }
    bool check(TokenType ty);
    bool matches(TokenType ty);
    Token advance();
    // advance() for a caller that needs nothing of the token but where it ends. Callers advance
    // only past a token they have peeked at, so it is taken from where the lexer holds it.
    void skip() {
        if (--interrupt_countdown_ == 0) [[unlikely]] check_interrupt();
        last_ = tokens_.peeked().span;
        tokens_.drop_peeked();
    }
    Result<Token> consume(TokenType ty, const char* msg);
    Status expect(TokenType ty, const char* msg);  // consume() that keeps nothing of the token
    // The error for a failure at `token`, or at the end of the input when it is null.
    Error error(const Token* token, std::string msg);

private:
    // A block statement being read: an `if` ladder (one frame for all its links), a loop or a
    // group. The statements of its open block sit on `pending_statements_` from `base`.
    struct OpenBlock {
        enum class Kind : std::uint8_t { If, While, Group };
        Kind kind;
        bool invert = false;         // `unless` (this link of a ladder) or `until`
        bool in_else = false;        // a ladder in its closing `else` block
        bool outer_in_loop = false;  // a loop: whether `break` was allowed around it
        std::size_t base = 0;
        Span first;                  // the keyword: this link's, the loop's, or `group`
        ExprPtr condition;           // this link's, or the loop's
        StmtPtr head;                // a ladder's first link, once its block is read
        StmtList* link = nullptr;    // the else list that takes a ladder's next link
        std::size_t links = 0;       // links read; each one's span runs to the ladder's end
        Token name{};                // a group's
        NodeList<Token> params;      // a group's
    };
    // An operator that waits for its right operand, a prefix operator for its operand, or an open
    // bracket or bar for the expression and the token that close it.
    struct OpenExpr {
        enum class Kind : std::uint8_t { Binary, Prefix, Paren, Bar };
        Kind kind;
        std::uint8_t precedence;  // a binary operator's
        Span open;                // a bracket's or bar's
        Token op;                 // an operator
    };
    [[gnu::noinline]] void check_interrupt();
    [[gnu::noinline, gnu::cold]] Status missing(const char* msg);
    // Takes one more level of nesting, or fails at the token that would open it.
    Status nest();
    [[gnu::noinline, gnu::cold]] Status too_deep();

    // The items of the lists being read, one stack per kind of item: lists nest (a block within a
    // block), and each takes its items off the top when it is complete, so that a list is
    // allocated once, at its final size, and not grown step by step.
    template <class T>
    class Pending {
    public:
        explicit Pending(std::vector<T>& stack) : stack_(stack), base_(stack.size()) {}
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending() { stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end()); }

        void push(T item) { stack_.push_back(std::move(item)); }
        template <class... Args>
        void emplace(Args&&... args) {
            stack_.emplace_back(std::forward<Args>(args)...);
        }
        // The items as a list of type `List`, whose memory comes from `alloc`.
        template <class List = std::vector<T>>
        List take(typename List::allocator_type alloc = {}) {
            const auto first = stack_.begin() + static_cast<std::ptrdiff_t>(base_);
            List list(std::make_move_iterator(first), std::make_move_iterator(stack_.end()), alloc);
            stack_.erase(first, stack_.end());
            return list;
        }

    private:
        std::vector<T>& stack_;
        std::size_t base_;
    };

    StmtPtr declaration();
    void synchronize();
    Result<StmtPtr> group_declaration();
    Result<StmtPtr> use_statement();
    Result<StmtPtr> statement();
    Result<StmtPtr> statements(std::size_t bottom, bool opened);
    Result<StmtPtr> simple_or_open();
    Status if_link();
    Result<StmtPtr> close_block();
    StmtPtr end_ladder();
    void leave_block();
    [[gnu::noinline, gnu::cold]] std::unexpected<Error> unwind_blocks(std::size_t bottom, Error e);
    Result<StmtPtr> var_statement();
    Result<StmtPtr> exec_statement();
    Result<StmtPtr> parallel_statement();
    Result<NodeList<ExecStmt>> parallel_block();
    Result<ExecStmt> call();
    Result<StmtPtr> keyword_statement(const char* msg);

    [[gnu::noinline, gnu::cold]] std::unexpected<Error> unwind_expression(std::size_t open_base,
                                                                        std::size_t operand_base, Error e);

    Lexer tokens_;
    NodeArena arena_;
    std::vector<StmtPtr> pending_statements_;
    std::vector<ast::Arg> pending_args_;
    std::vector<ExecStmt> pending_calls_;
    std::vector<Token> pending_params_;
    // What the statement and the expression being read have open, innermost last, instead of a
    // call per level: the block statements, and the operators and brackets with the operands
    // that wait for them (see expression()).
    std::vector<OpenBlock> blocks_;
    std::vector<OpenExpr> open_exprs_;
    std::vector<ExprPtr> operands_;
    std::vector<Error> errors_;
    bool in_loop_ = false;
    std::size_t depth_ = 0;
    // The line of the last error's token, so that lines are counted once, not per error.
    std::size_t line_offset_ = 0;
    std::uint64_t line_ = 1;
    // The span of the last token taken: where the node being finished ends.
    Span last_;
    InterruptCheck interrupt_check_ = nullptr;
    void* interrupt_data_ = nullptr;
    std::uint32_t interrupt_countdown_ = kInterruptPeriod;
    std::optional<Error> stopped_;  // the interrupt check's error
};

}  // namespace vesk
