/*
 * Checks the parser from source text to tree. A Lexer feeds a Parser, and parse() returns either a
 * statement list or its errors. ExprPrinter and StmtPrinter turn a tree into a compact bracketed
 * string, so each case is compared as plain text. The cases cover operator precedence and
 * associativity, statement forms, error messages with their lines and recovery after an error, and
 * the nesting depth limit. Further cases run parsing and compiling on threads with small stacks,
 * build very long chains that must be handled without a call per link, and check that trees
 * outlive their parser's arena and are torn down iteratively.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "compiler/internals.h"
#include "common/errors.h"
#include "frontend/parser.h"
#include "host_fakes.h"
#include "vesk/compiler.h"
#include "common/op.h"

#include <pthread.h>

namespace vesk {
namespace {

// ---- Compact tree printing -------------------------------------------------------------------

std::string literal_text(const Literal& lit) {
    // to_chars with no format gives the shortest text that reads back to the same double, so 2.0
    // prints as "2" and -5.0 as "-5". The 64-byte buffer is ample for that form.
    if (auto* d = std::get_if<double>(&lit)) {
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        return std::string(buf, end);
    }
    // A string literal is always printed in double quotes, whatever quote the source used, so 'a'
    // in a call prints as "a".
    if (auto* s = std::get_if<StringLit>(&lit)) return "\"" + std::string(s->text) + "\"";
    if (auto* b = std::get_if<bool>(&lit)) return *b ? "true" : "false";
    // The empty alternative of the literal variant is the nil literal.
    if (std::holds_alternative<std::monostate>(lit)) return "nil";
    return "?ident";
}

// Prints (op left right), (group e), (abs e), $name and literals, through the visitor interface.
class ExprPrinter : public ExprVisitorMut<std::string> {
public:
    // Dispatches through accept_mut to the visit method for the node's kind. Printing recurses
    // once per level, so the nesting tests print only on the main thread.
    std::string print(Expr& e) { return e.accept_mut(*this); }
    std::string visit_binary_expr(BinaryExpr& e) override {
        return "(" + std::string(e.op.lexeme()) + " " + print(*e.left) + " " + print(*e.right) + ")";
    }
    // |e| and (e) are both grouping nodes; the abs flag tells them apart, e.g. "|$x - 3|" prints
    // "(abs (- $x 3))".
    std::string visit_grouping_expr(GroupingExpr& e) override {
        return std::string(e.abs ? "(abs " : "(group ") + print(*e.expression) + ")";
    }
    std::string visit_literal_expr(LiteralExpr& e) override { return literal_text(e.value); }
    // Logical nodes get a '!' after the operator, so "and"/"or" print as "and!"/"or!" and stay
    // distinct from binary nodes with the same lexeme.
    std::string visit_logical_expr(LogicalExpr& e) override {
        return "(" + std::string(e.op.lexeme()) + "! " + print(*e.left) + " " + print(*e.right) + ")";
    }
    std::string visit_unary_expr(UnaryExpr& e) override {
        return "(" + std::string(e.op.lexeme()) + " " + print(*e.right) + ")";
    }
    // The stored name has no '$' (the compound-assignment test compares it to "x"), so the printer
    // adds it back.
    std::string visit_variable_expr(VariableExpr& e) override {
        return "$" + std::string(e.name);
    }
};

class StmtPrinter : public StmtVisitorMut<std::string> {
public:
    std::string print(Stmt& s) { return s.accept_mut(*this); }
    // out.size() > 1 means something already follows the "[", so a separating space is needed:
    // three statements print as "[a b c]" and none as "[]".
    std::string list(StmtList& l) {
        std::string out = "[";
        for (auto& s : l) {
            if (out.size() > 1) out += ' ';
            out += print(*s);
        }
        return out + "]";
    }
    // Word arguments print bare and value arguments as expressions. For example, "move left 1 -2
    // $x 'a';" prints "(call move left 1 -2 $x \"a\")".
    std::string call(ExecStmt& s) {
        std::string out = "(call " + std::string(s.name.lexeme);
        for (auto& a : s.args) {
            out += ' ';
            out += a.is_word() ? std::string(a.word()) : exprs.print(a.value());
        }
        return out + ")";
    }
    // Parameters print as their lexemes, so a word prints plain and an identifier keeps its '$'
    // ("group g a $b" stays as written).
    std::string visit_group_stmt(GroupStmt& s) override {
        std::string out = "(group " + std::string(s.name.lexeme);
        for (auto& p : s.params) {
            out += ' ';
            out += p.lexeme;
        }
        return out + " " + list(s.statements) + ")";
    }
    std::string visit_use_stmt(UseStmt& s) override { return "(use " + std::string(s.name.lexeme) + ")"; }
    std::string visit_if_stmt(IfStmt& s) override {
        // invert selects the negated keyword: unless for if, until for while.
        return std::string(s.invert ? "(unless " : "(if ") + exprs.print(*s.condition) + " " + list(s.then_branch) +
               " " + list(s.else_branch) + ")";
    }
    std::string visit_while_stmt(WhileStmt& s) override {
        return std::string(s.invert ? "(until " : "(while ") + exprs.print(*s.condition) + " " + list(s.body) + ")";
    }
    std::string visit_exec_stmt(ExecStmt& s) override { return call(s); }
    std::string visit_parallel_stmt(ParallelStmt& s) override {
        // One node type serves both block kinds; the race flag picks the label.
        std::string out = s.race ? "(race" : "(parallel";
        for (auto& c : s.calls) {
            out += ' ';
            out += call(c);
        }
        return out + ")";
    }
    std::string visit_var_stmt(VarStmt& s) override {
        return "(set " + std::string(s.name.lexeme) + " " + exprs.print(*s.value) + ")";
    }
    std::string visit_return_stmt(ReturnStmt&) override { return "(return)"; }
    std::string visit_yield_stmt(YieldStmt&) override { return "(yield)"; }
    std::string visit_break_stmt(BreakStmt&) override { return "(break)"; }

    // One expression printer is shared by every statement that holds expressions.
    ExprPrinter exprs;
};

std::vector<std::string> texts(const std::vector<Error>& errors) {
    std::vector<std::string> out;
    for (const auto& e : errors) out.push_back(e.to_string());
    return out;
}

// Yields the printed tree, or "errors: " followed by the printed list of error texts, so a failed
// parse shows up as a readable mismatch.
std::string tree_of(std::string_view src) {
    Parser parser{Lexer(src)};
    auto result = parser.parse();
    if (!result) return "errors: " + ::testing::PrintToString(texts(result.error()));
    return StmtPrinter{}.list(*result);
}

// Expects the parse to fail and checks that the errors it returns match those the parser
// collected. If the parse succeeded by mistake, the parser's list is compared with an empty one,
// so any stray error is also reported.
std::vector<std::string> errors_of(std::string_view src) {
    Parser parser{Lexer(src)};
    auto result = parser.parse();
    EXPECT_FALSE(result.has_value()) << src;
    EXPECT_EQ(texts(parser.errors()), result ? std::vector<std::string>{} : texts(result.error()));
    return texts(parser.errors());
}

const char* const kStatementStart = "Statements must be conditionals, loops, assignments, or calls";
const char* const kTooDeep = "Nesting too deep: more than 200 levels of brackets, bars, prefix operators or blocks";

// Builds expected messages in the form Error::to_string gives them: a line prefix, or "[end]" for
// errors at the end of input.
std::string line(int n, const std::string& msg) { return "[line " + std::to_string(n) + "] " + msg; }
std::string end(const std::string& msg) { return "[end] " + msg; }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---- Expressions -----------------------------------------------------------------------------

TEST(Parser, ExpressionShapes) {
    // Precedence, low to high: or, and, equality, comparison, additive, multiplicative, unary, ^.
    // Each binary level groups to the left, ^ included ("2 ^ 3 ^ 2" is "(^ (^ 2 3) 2)"). "-5" is a
    // single negative literal, while "- $x" is a unary node.
    struct { const char* src; const char* tree; } cases[] = {
        {"1 + 2 * 3", "(+ 1 (* 2 3))"},
        {"1 - 2 - 3", "(- (- 1 2) 3)"},
        {"2 ^ 3 ^ 2", "(^ (^ 2 3) 2)"},
        {"1 + 2 * 3 ^ 4 - 5", "(- (+ 1 (* 2 (^ 3 4))) 5)"},
        {"8 / 4 * 2 % 3", "(% (* (/ 8 4) 2) 3)"},
        {"not $a and $b", "(and! (not $a) $b)"},
        {"$a or $b and $c", "(or! $a (and! $b $c))"},
        {"$a and $b or $c and $d", "(or! (and! $a $b) (and! $c $d))"},
        {"$a == $b == $c", "(== (== $a $b) $c)"},
        {"$a < $b != $c >= 1", "(!= (< $a $b) (>= $c 1))"},
        {"$a > 1 + 2 <= 3", "(<= (> $a (+ 1 2)) 3)"},
        {"$a == 1 and $b", "(and! (== $a 1) $b)"},
        {"-5", "-5"},
        {"- $x", "(- $x)"},
        {"- -5", "(- -5)"},
        {"- 2 ^ 2", "(^ (- 2) 2)"},
        {"not not true", "(not (not true))"},
        {"|$x - 3|", "(abs (- $x 3))"},
        {"||$x||", "(abs (abs $x))"},
        {"|1 - |$x|| * 2", "(* (abs (- 1 (abs $x))) 2)"},
        {"(1 + 2) * 3", "(* (group (+ 1 2)) 3)"},
        {"\"abc\" 'd'", "\"abc\""},
        {"nil false", "nil"},
        {"1 xor 2", "1"},
    };
    // expression() parses a single expression and stops, so trailing tokens such as the 'd' in
    // "\"abc\" 'd'" are left unread rather than reported.
    for (const auto& c : cases) {
        Parser parser{Lexer(c.src)};
        auto e = parser.expression();
        ASSERT_TRUE(e.has_value()) << c.src << ": " << e.error().to_string();
        EXPECT_EQ(ExprPrinter{}.print(**e), c.tree) << c.src;
    }
}

// A bare word like "left" is no expression; running out of input is reported at "[end]" instead of
// a line.
TEST(Parser, ExpressionErrors) {
    struct { const char* src; std::string error; } cases[] = {
        {"(1;", line(1, "Expect ')' after expression")},
        {"|1;", line(1, "Expect closing '|' in absolute value expression")},
        {"left", line(1, "Expect expression")},
        {"\n1 +", end("Expect expression")},
        {"(1 + )", line(1, "Expect expression")},
        {"", end("Expect expression")},
    };
    for (const auto& c : cases) {
        Parser parser{Lexer(c.src)};
        auto e = parser.expression();
        ASSERT_FALSE(e.has_value()) << c.src;
        EXPECT_EQ(e.error().to_string(), c.error) << c.src;
    }
    // The failing token is kept, with its line, and is not consumed.
    Parser parser{Lexer("\n\n(1 word")};
    auto e = parser.expression();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), ErrorKind::Parse);
    EXPECT_EQ(errors::token(e.error())->lexeme, "word");
    EXPECT_EQ(errors::token(e.error())->line, 3u);
    // peek() still shows the failing word, proving the parser did not consume it.
    EXPECT_EQ(parser.peek()->lexeme, "word");
}

// ---- Statements ------------------------------------------------------------------------------

TEST(Parser, StatementShapes) {
    // Compound assignments expand to a set of the binary form with the variable on the left. A
    // call's arguments are full expressions ("1 - 2" is one argument). Each "else if" or "else
    // unless" nests as the single statement of the else branch.
    struct { const char* src; const char* tree; } cases[] = {
        {"", "[]"},
        {"# nothing\n", "[]"},
        {"$x = 1;", "[(set $x 1)]"},
        {"$x += 1; $x -= 2; $x *= 2 + 3; $x /= 4; $x %= 5; $x ^= 6;",
         "[(set $x (+ $x 1)) (set $x (- $x 2)) (set $x (* $x (+ 2 3))) (set $x (/ $x 4)) "
         "(set $x (% $x 5)) (set $x (^ $x 6))]"},
        {"use $speed;", "[(use $speed)]"},
        {"move left 1 -2 $x 'a';", "[(call move left 1 -2 $x \"a\")]"},
        {"move 1 - 2 (3);", "[(call move (- 1 2) (group 3))]"},
        {"stop;", "[(call stop)]"},
        {"if $a { go; }", "[(if $a [(call go)] [])]"},
        {"unless $a {} else { b; }", "[(unless $a [] [(call b)])]"},
        {"if $a { a; } else if $b { b; } else unless $c { c; } else { d; }",
         "[(if $a [(call a)] [(if $b [(call b)] [(unless $c [(call c)] [(call d)])])])]"},
        {"while $a { break; }", "[(while $a [(break)])]"},
        {"until $a { if $b { break; } }", "[(until $a [(if $b [(break)] [])])]"},
        {"while 1 { while 2 {} break; }", "[(while 1 [(while 2 []) (break)])]"},
        {"group g a $b { stop; }", "[(group g a $b [(call stop)])]"},
        {"group g { while 1 { break; } return; }", "[(group g [(while 1 [(break)]) (return)])]"},
        {"parallel { a 1; b; }", "[(parallel (call a 1) (call b))]"},
        {"race { a; }", "[(race (call a))]"},
        {"parallel {}", "[(parallel)]"},
        {"if 1 { race { x; } }", "[(if 1 [(race (call x))] [])]"},
        // Any first token names an entry; whether it is callable is decided later.
        {"parallel { 5; $x; true; if; }", "[(parallel (call 5) (call $x) (call true) (call if))]"},
        {"yield; return;", "[(yield) (return)]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tree_of(c.src), c.tree) << c.src;
    }
}

// The expanded operator is made by the parser rather than read from the source, so its token has
// no known span.
TEST(Parser, CompoundAssignmentUsesAnArtificialOperator) {
    Parser parser{Lexer("$x += 1;")};
    auto stmts = parser.parse();
    ASSERT_TRUE(stmts.has_value());
    auto& var = std::get<VarStmt>((*stmts)[0]->node);
    auto& bin = std::get<BinaryExpr>(var.value->node);
    EXPECT_EQ(bin.op.ty, TokenType::Plus);
    EXPECT_EQ(bin.op.lexeme(), "+");
    EXPECT_FALSE(bin.op.span.known());  // it stands for no place in the source
    EXPECT_EQ(std::get<VariableExpr>(bin.left->node).name, "x");
}

// Each case lists every error parse() reports, in order, after the parser recovers and goes on. A
// failed block often yields a second error at its stray closing brace. The "in_loop restored" case
// shows that a failed loop does not leave later code treated as inside a loop.
TEST(Parser, StatementErrors) {
    struct { const char* name; const char* src; std::vector<std::string> errors; } cases[] = {
        {"errors in order with lines", "\n$x = ;\n\n\n$y = ;", {line(2, "Expect expression"), line(5, "Expect expression")}},
        {"block cut off", "group g { stop;", {end(kStatementStart)}},
        {"syntax before lexical", "$x = ;\n'abc", {line(1, "Expect expression"), line(2, "Unterminated string")}},
        {"lexical error alone", "go 5\xCC\x81;", {line(1, "Invalid number '5\xCC\x81'")}},
        {"break at top level", "break;", {line(1, "'break' is not allowed outside of loops")}},
        // The group is abandoned; its closing brace then fails on its own.
        {"break in a group body", "group g {\n break;\n}", {line(2, "'break' is not allowed outside of loops"), line(3, kStatementStart)}},
        {"in_loop restored after a failed loop", "while 1 { go }\nif 1 { break; }",
         {line(1, "Expect expression"), line(2, "'break' is not allowed outside of loops"), line(2, kStatementStart)}},
        {"else then a word", "if $a { } else go;", {line(1, "Expect '{' or another 'if' statement after 'else'")}},
        {"group without a name", "group { }", {line(1, "Expect group name after keyword 'group'")}},
        {"bad group parameter", "group g a ( { }", {line(1, "Group parameters can only be identifiers or words")}},
        {"group parameters cut off", "group g a", {end("Group parameters can only be identifiers or words")}},
        {"colon is no operator", "$x\n: 1;", {line(2, "Expected assignment operator")}},
        {"identifier at the end", "$x", {end("Expected assignment operator")}},
        {"assignment without ;", "$x = 1\nstop;", {line(2, "Expect ';' after assignment")}},
        {"use of a word", "use speed;", {line(1, "Expect identifier after 'use'")}},
        {"use without ;", "use $s", {end("Expect ';' after 'use' statement")}},
        {"use inside a block", "if 1 { use $x; }", {line(1, kStatementStart), line(1, kStatementStart)}},
        {"group inside a block", "while 1 { group g {} }", {line(1, kStatementStart)}},
        {"race without a brace", "race go;", {line(1, "Expect '{' after 'parallel' keyword")}},
        {"assignment in a parallel block", "parallel { $x = 1; }", {line(1, "Expect expression"), line(1, kStatementStart)}},
        {"conditional in a race block", "race { if $a { } }", {line(1, "Expect expression")}},
        {"parallel cut off after a call", "parallel { a;", {end("Expect '}' after parallel statement")}},
        {"parallel cut off after the brace", "race {", {end("Expect '}' after parallel statement")}},
        {"parallel cut off inside a call", "parallel { a 1", {end("Expect expression")}},
        {"condition without a brace", "if $a go; }", {line(1, "Expect '{' after condition"), line(1, kStatementStart)}},
        {"yield without ;", "yield", {end("Expect ';' after 'yield'")}},
        {"return with a value", "return 1;", {line(1, "Expect ';' after 'return'")}},
        {"break without ;", "while 1 { break }", {line(1, "Expect ';' after 'break'")}},
        {"sequence starts nothing", "sequence { a; }", {line(1, kStatementStart), line(1, kStatementStart)}},
        {"deadline is no argument", "go deadline;", {line(1, "Expect expression")}},
        {"word as an expression", "$x = left;", {line(1, "Expect expression")}},
        {"call cut off", "go 1", {end("Expect expression")}},
        {"resumes at the next keyword", "$x = 1 2\nif $a { go; }\n$y = ;\nwhile 1 {}\n)",
         {line(1, "Expect ';' after assignment"), line(3, "Expect expression"), line(5, kStatementStart)}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errors_of(c.src), c.errors) << c.name;
    }
}

TEST(Parser, ErrorTokensAndKinds) {
    Parser parser{Lexer("$x = 1\n  stop;\n$y")};
    ASSERT_FALSE(parser.parse().has_value());
    ASSERT_EQ(parser.errors().size(), 2u);
    const Error& first = parser.errors()[0];
    EXPECT_EQ(first.kind(), ErrorKind::Parse);
    EXPECT_EQ(first.message(), "Expect ';' after assignment");
    EXPECT_EQ(*errors::token(first), (OwnedToken{TokenType::Word, 2, "stop", std::nullopt}));
    EXPECT_EQ(parser.errors()[1].kind(), ErrorKind::EndOfStream);
}

// ---- Nesting and chains ----------------------------------------------------------------------

// Each way of nesting: `n` levels around one innermost expression or statement.
std::string nested(const std::string& kind, std::size_t n) {
    // Each kind puts n levels of one nesting form around a single innermost expression or
    // statement, inside an assignment or block as the form needs.
    if (kind == "paren") return "$x = " + repeat("(", n) + "1" + repeat(")", n) + ";";
    if (kind == "bar") return "$x = " + repeat("|", n) + "1" + repeat("|", n) + ";";
    if (kind == "not") return "$x = " + repeat("not ", n) + "1;";
    if (kind == "minus") return "$x = " + repeat("- ", n) + "1;";
    if (kind == "if") return repeat("if 1 { ", n) + "go;" + repeat(" }", n);
    if (kind == "while") return repeat("while 1 { ", n) + "break;" + repeat(" }", n);
    if (kind == "mixed") {  // 150 blocks, then brackets for the rest
        // The block count is capped at 150, so for n = 2000 the script has 150 blocks around 1850
        // brackets.
        const std::size_t blocks = std::min<std::size_t>(n, 150);
        return repeat("if 1 { ", blocks) + "$x = " + repeat("(", n - blocks) + "1" + repeat(")", n - blocks) + ";" +
               repeat(" }", blocks);
    }
    // Each bracket behind an operator of every precedence: the most a level can hold open.
    if (kind == "climb") return "$x = " + repeat("1 or 1 and 1 == 1 < 1 + 1 * 1 ^ (", n) + "1" + repeat(")", n) + ";";
    // The group itself is one level, so only n - 1 loops sit inside it.
    if (kind == "group") return "group g { " + repeat("while 1 { ", n - 1) + "break;" + repeat(" }", n - 1) + " }";
    if (kind == "parallel") {  // blocks, then an entry of a parallel block with brackets for the rest
        // Blocks are capped at min(n / 2, 100). For n = 202 that is 100 blocks around 102 brackets
        // inside the parallel entry.
        const std::size_t blocks = std::min<std::size_t>(n / 2, 100);
        return repeat("unless 1 { } else { ", blocks) + "parallel { go " + repeat("(", n - blocks) + "1" +
               repeat(")", n - blocks) + "; }" + repeat(" }", blocks);
    }
    // An unknown kind gives an empty script.
    return "";
}

const char* const kNestingKinds[] = {"paren", "bar", "not", "minus", "if", "while", "mixed", "climb", "group", "parallel"};

// Ends every nesting script: a later, independent error that recovery must still reach.
const std::string kTail = "\nif 1 { $y = 1 }";

TEST(Parser, NestingUpToTheLimitParses) {
    for (const char* kind : kNestingKinds) {
        EXPECT_EQ(errors_of(nested(kind, Parser::max_depth) + kTail), (std::vector<std::string>{line(2, "Expect ';' after assignment")}))
            << kind;
    }
}

TEST(Parser, NestingPastTheLimitIsASyntaxErrorThatRecovers) {
    struct { const char* kind; const char* opener; } cases[] = {
        {"paren", "("}, {"bar", "|"}, {"not", "not"}, {"minus", "-"}, {"if", "if"}, {"while", "while"}, {"mixed", "("},
        {"climb", "("}, {"group", "while"}, {"parallel", "("},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {Parser::max_depth + 2, std::size_t{2'000}, std::size_t{100'000}}) {
            const std::string src = nested(c.kind, n) + kTail;
            Parser parser{Lexer(src)};
            ASSERT_FALSE(parser.parse().has_value());
            const auto& errors = parser.errors();
            ASSERT_GE(errors.size(), 2u) << c.kind << n;
            EXPECT_EQ(errors.front().to_string(), line(1, kTooDeep)) << c.kind << n;
            // Reported at the opening token of the first level past the limit.
            EXPECT_EQ(errors::token(errors.front())->lexeme, c.opener) << c.kind << n;
            EXPECT_EQ(errors.back().to_string(), line(2, "Expect ';' after assignment")) << c.kind << n;
        }
    }
}

// Runs `job` on a thread of its own with a stack of `bytes`.
template <class Job>
void on_stack_of(std::size_t bytes, Job& job) {
    // ASSERT in a void function returns on failure, so the thread is created only if the stack
    // size was accepted. pthread_attr_setstacksize refuses sizes below the platform minimum.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer pthread_create needs; the
    // job travels through the void* argument.
    const auto run = [](void* p) -> void* {
        (*static_cast<Job*>(p))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    // Joining before returning keeps job, and everything it captures by reference, alive for the
    // whole run of the thread.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The sizes of stack a host may give a worker thread, and the main thread's.
std::vector<std::size_t> thread_stacks() {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's frames are several times larger: making an error alone overflows 32 KB.
    return {64 * 1024, 128 * 1024, 1024 * 1024};
#else
    return {32 * 1024, 64 * 1024, 128 * 1024, 1024 * 1024};
#endif
}

// The parser keeps what is open on the heap, not on the call stack: every script within the
// limit reads the same on a thread with a small stack as on the main thread, tree or errors,
// and one past the limit is refused alike.
TEST(Parser, NestingParsesAlikeOnAnyThreadStack) {
    // The tree is printed, by recursion, on the main thread.
    struct Outcome {
        // The tree is kept so it can be printed after its parser is gone; errors holds the
        // parser's collected texts.
        StmtList tree;
        std::vector<std::string> errors;
        std::string text() {
            return errors.empty() ? StmtPrinter{}.list(tree) : ::testing::PrintToString(errors);
        }
    };
    // Moves the tree out of the result and always records the parser's errors, so a failed parse
    // and a clean one are compared alike.
    const auto parse_into = [](const std::string& src, Outcome& out) {
        Parser parser{Lexer(src)};
        auto result = parser.parse();
        if (result) out.tree = std::move(*result);
        out.errors = texts(parser.errors());
    };
    // Each kind is tried just under the limit alone, just under it with the tail error, and just
    // over it with the tail. The expected text comes from the main thread's stack.
    for (const char* kind : kNestingKinds) {
        for (const std::string& src : {nested(kind, Parser::max_depth - 1), nested(kind, Parser::max_depth - 1) + kTail,
                                       nested(kind, Parser::max_depth + 1) + kTail}) {
            Outcome main_thread;
            parse_into(src, main_thread);
            const std::string expected = main_thread.text();
            for (std::size_t bytes : thread_stacks()) {
                Outcome there;
                // The worker thread only fills there; its text is printed back on the main thread
                // after the join.
                auto job = [&] { parse_into(src, there); };
                on_stack_of(bytes, job);
                EXPECT_EQ(there.text(), expected) << kind << " on " << bytes / 1024 << " KB, " << src.size() << " bytes";
            }
        }
    }
}

// The code generator walks the tree without a call per level either: the whole compilation
// answers alike on any thread, code or errors.
TEST(Parser, NestingCompilesAlikeOnAnyThreadStack) {
    // A "go" callable is registered because the nested scripts call go. The result is the printed
    // program or the printed error texts, so both outcomes compare as strings.
    const auto compile = [](const std::string& src) {
        VeskCompiler vc;
        EXPECT_TRUE(vc.register_callable("go", std::make_unique<testing::FakeGenerator>(std::make_shared<testing::Log>(), "go")));
        auto r = vesk::compile_nonconsuming(vc, src);
        return r ? print_program(*r) : ::testing::PrintToString(texts(r.error()));
    };
    for (const char* kind : kNestingKinds) {
        // One script just within the limit and one just past it, whose compile must fail the same
        // way on every stack.
        for (const std::string& src : {nested(kind, Parser::max_depth - 1), nested(kind, Parser::max_depth + 1)}) {
            const std::string expected = compile(src);
            for (std::size_t bytes : thread_stacks()) {
                std::string there;
                auto job = [&] { there = compile(src); };
                on_stack_of(bytes, job);
                EXPECT_EQ(there, expected) << kind << " on " << bytes / 1024 << " KB, " << src.size() << " bytes";
            }
        }
    }
}

// "and" and "or" build logical nodes, while "+" and "==" build binary ones. The walk below follows
// either kind down the left spine.
TEST(Parser, LongOperatorChainsParseWithoutRecursion) {
    constexpr std::size_t n = 100'000;
    struct { const char* op; TokenType ty; } chains[] = {
        {" + ", TokenType::Plus}, {" and ", TokenType::And}, {" or ", TokenType::Or}, {" == ", TokenType::EqualEqual},
    };
    for (const auto& c : chains) {
        // With n = 100,000 the script is "$x = 1" followed by 99,999 copies of the operator and
        // "$y", so a left-grouping parse has 99,999 links.
        const std::string src = "$x = 1" + repeat(std::string(c.op) + "$y", n - 1) + ";";
        Parser parser{Lexer(src)};
        auto stmts = parser.parse();
        ASSERT_TRUE(stmts.has_value()) << c.op;
        // Walk the left spine: n - 1 operators, each grouping to the left.
        const Expr* e = std::get<VarStmt>((*stmts)[0]->node).value.get();
        std::size_t links = 0;
        // The test walks the spine with a loop, so the test itself does not recurse per link.
        for (;;) {
            if (auto* b = std::get_if<BinaryExpr>(&e->node)) {
                EXPECT_EQ(b->op.ty, c.ty);
                e = b->left.get();
            } else if (auto* l = std::get_if<LogicalExpr>(&e->node)) {
                EXPECT_EQ(l->op.ty, c.ty);
                e = l->left.get();
            } else {
                break;
            }
            ++links;
        }
        EXPECT_EQ(links, n - 1) << c.op;
        EXPECT_TRUE(std::holds_alternative<LiteralExpr>(e->node));
    }  // the trees are destroyed here, and must not recurse per link either
}

// Links alternate: source index i odd adds "else if" and i even adds "else unless". Link 0 is the
// opening if, so a link is inverted only when its index is even and not zero. The final plain else
// holds the call "last".
TEST(Parser, LongElseIfChainParsesWithoutRecursion) {
    constexpr std::size_t n = 100'000;
    std::string src = "if $a { x; }";
    for (std::size_t i = 1; i < n; ++i) src += i % 2 ? " else if $a { x; }" : " else unless $a { x; }";
    src += " else { last; }";
    Parser parser{Lexer(src)};
    auto stmts = parser.parse();
    ASSERT_TRUE(stmts.has_value());
    ASSERT_EQ(stmts->size(), 1u);
    const Stmt* s = (*stmts)[0].get();
    std::size_t links = 0;
    for (;;) {
        auto& branch = std::get<IfStmt>(s->node);
        EXPECT_EQ(branch.invert, links % 2 == 0 && links > 0);
        ++links;
        ASSERT_EQ(branch.else_branch.size(), 1u);
        const Stmt* next = branch.else_branch[0].get();
        if (!std::holds_alternative<IfStmt>(next->node)) {
            EXPECT_EQ(std::get<ExecStmt>(next->node).name.lexeme, "last");
            break;
        }
        s = next;
    }
    EXPECT_EQ(links, n);
}

// Nodes live in the parser's arena blocks but belong to the tree: a tree outlives its parser, its
// statements may be freed in any order, and a statement freed at once (as a streamed compile
// does) leaves its memory to the next without disturbing any that is kept.
TEST(Parser, TreesOutliveTheirParserAndFreeInAnyOrder) {
    // 3000 assignments make enough nodes to fill several arena blocks.
    std::string src;
    for (int i = 0; i < 3000; ++i) src += "$v" + std::to_string(i) + " = -(1 + $a) * " + std::to_string(i) + ";\n";
    const std::string expected_first = "(set $v0 (* (- (group (+ 1 $a))) 0))";
    const std::string expected_last = "(set $v2999 (* (- (group (+ 1 $a))) 2999))";

    StmtList tree;
    {
        Parser parser{Lexer(src)};
        auto parsed = parser.parse();
        ASSERT_TRUE(parsed.has_value());
        tree = std::move(*parsed);
        // Every odd-indexed statement is freed while the parser is still alive; the parser itself
        // is destroyed at the end of this scope.
        for (std::size_t i = 1; i < tree.size(); i += 2) tree[i].reset();  // every other one, before the parser
    }
    ASSERT_EQ(tree.size(), 3000u);
    // Index 2998 is even, so it survived the first round of frees; it is read after the parser is
    // gone.
    EXPECT_EQ(StmtPrinter{}.print(*tree.front()), expected_first);
    EXPECT_EQ(StmtPrinter{}.print(*tree[2998]), "(set $v2998 (* (- (group (+ 1 $a))) 2998))");
    // Indices divisible by 4 are freed next; index 2 is not one of them, so it must still print
    // intact.
    for (std::size_t i = 0; i < tree.size(); i += 4) tree[i].reset();
    EXPECT_EQ(StmtPrinter{}.print(*tree[2]), "(set $v2 (* (- (group (+ 1 $a))) 2))");
    tree.clear();

    // Streamed: every tenth statement kept, the others dropped as soon as they are handed over.
    StmtList kept;
    std::size_t seen = 0;
    Parser parser{Lexer(src)};
    ASSERT_TRUE(parser.parse_each([&](StmtPtr s) {
        // seen counts from 0, so indices 9, 19, ..., 2999 are kept: 300 statements, the first $v9
        // and the last $v2999.
        if (seen++ % 10 == 9) kept.push_back(std::move(s));
    }));
    ASSERT_EQ(kept.size(), 300u);
    EXPECT_EQ(StmtPrinter{}.print(*kept.front()), "(set $v9 (* (- (group (+ 1 $a))) 9))");
    EXPECT_EQ(StmtPrinter{}.print(*kept.back()), expected_last);
}

TEST(Parser, HandBuiltDeepTreesAreDestroyedIteratively) {
    // Deeper than any parse could make: a long spine of each owning shape.
    ExprPtr e = Expr::literal(Literal{1.0});
    // Cycles through a unary minus, an abs grouping, and a binary node whose right side holds the
    // chain so far. This covers each owning field a teardown must walk.
    for (int i = 0; i < 500'000; ++i) {
        switch (i % 3) {
            case 0: e = Expr::unary(Token::artificial(TokenType::Minus, "-"), std::move(e)); break;
            case 1: e = Expr::grouping(std::move(e), true); break;
            default: e = Expr::binary(Expr::literal(Literal{2.0}), Token::artificial(TokenType::Plus, "+"), std::move(e)); break;
        }
    }
    // Destroys 500,000 levels at once; this would exhaust the stack if each level freed its child
    // by recursion.
    e.reset();
    StmtPtr s = Stmt::yield(Token::artificial(TokenType::Yield, "yield"));
    for (int i = 0; i < 500'000; ++i) {
        StmtList body;
        body.push_back(std::move(s));
        // Alternates while and group statements, each owning the previous statement as the only
        // item of its body.
        s = i % 2 ? Stmt::while_(Expr::literal(Literal{true}), false, std::move(body))
                  : Stmt::group(Token::artificial(TokenType::Word, "g"), {}, std::move(body));
    }
    s.reset();  // a recursive teardown would overflow the stack long before the end
}

}  // namespace
}  // namespace vesk
