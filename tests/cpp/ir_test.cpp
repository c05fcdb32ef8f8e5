#include <gtest/gtest.h>

#include "common/ir_text.h"
#include "common/op.h"

using namespace vesk;

namespace {

std::string read_error(std::string_view line) {
    auto op = parse_op(line);
    if (op) return "no error: " + op->to_string();
    EXPECT_EQ(op.error().kind(), ErrorKind::IRParse);
    EXPECT_EQ(op.error().line(), 0u);
    return op.error().message();
}

// Every instruction, its text, and the text read back.
TEST(IrText, PrintsEveryShapeAndReadsItBack) {
    // A label prints as its name followed by a colon, so a name ending in a colon prints "a::" and
    // the empty name prints ":"; both must read back equal. Negative zero prints "-0", and an
    // empty call_race prints just its name.
    const struct { Op op; const char* text; } cases[] = {
        {Op::load(3), "load 3"},
        {Op::store(0), "store 0"},
        {Op::get("speed"), "get \"speed\""},
        {Op::set("my prop"), "set \"my prop\""},
        {Op::push(Value(2.5)), "push 2.5"},
        {Op::push(Value(-0.0)), "push -0"},
        {Op::push(Value("a b")), "push \"a b\""},
        {Op::push(Value::nil()), "push nil"},
        {Op::simple(OpCode::Pop), "pop"},
        {Op::simple(OpCode::Xor), "xor"},
        {Op::simple(OpCode::Ge), "ge"},
        {Op::jump(-4), "jump -4"},
        {Op::jump_unless(7), "jump_unless 7"},
        {Op::jump_if(0), "jump_if 0"},
        {Op::label("main"), "main:"},
        {Op::label("#move"), "#move:"},
        {Op::label("a:"), "a::"},
        {Op::label(""), ":"},
        {Op::call("move", 2), "call \"move\" 2"},
        {Op::call_parallel({{"a", 1}, {"#b", 0}}), "call_parallel \"a\" 1 \"#b\" 0"},
        {Op::call_race({}), "call_race"},
        {Op::simple(OpCode::Yield), "yield"},
        {Op::simple(OpCode::Return), "return"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.op.to_string(), c.text);
        auto back = parse_op(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().to_string();
        EXPECT_EQ(*back, c.op) << c.text;
    }
}

// Tokens beyond those an op needs are ignored, and a leading plus is accepted. For a token like
// "a"b, the name keeps what lies between the opening quote and the token's last character. The two
// numeric extremes are the largest unsigned 64-bit address and the smallest signed 64-bit jump.
TEST(IrText, ReaderAcceptsLooseForms) {
    const struct { const char* line; Op op; } cases[] = {
        {"load 3 junk", Op::load(3)},
        {"load +12", Op::load(12)},
        {"jump +2", Op::jump(2)},
        {"add extra tokens", Op::simple(OpCode::Add)},
        {"main: ignored", Op::label("main")},
        {"call \"f\" 1 more", Op::call("f", 1)},
        {"call_parallel \"a\"b 1", Op::call_parallel({{"a\"", 1}})},
        {"load 18446744073709551615", Op::load(18446744073709551615ull)},
        {"jump -9223372036854775808", Op::jump(INT64_MIN)},
    };
    for (const auto& c : cases) {
        auto op = parse_op(c.line);
        ASSERT_TRUE(op) << c.line << ": " << op.error().to_string();
        EXPECT_EQ(*op, c.op) << c.line;
    }
}

TEST(IrText, ReaderErrors) {
    // Each numeric case is one past its accepted range: 2^64 for load and 2^63 for jump, and a
    // jump offset reuses the stack-address message. A doubled blank yields an empty token that
    // fails as a number. A tab is not a separator, so "load\t3" is one unknown op, and op names
    // are case-sensitive.
    const struct { const char* line; const char* message; } cases[] = {
        {"load", "'load' expects 1 arguments"},
        {"store", "'store' expects 1 arguments"},
        {"load -1", "Invalid stack address: '-1'"},
        {"load x", "Invalid stack address: 'x'"},
        {"load  3", "Invalid stack address: ''"},
        {"load 18446744073709551616", "Invalid stack address: '18446744073709551616'"},
        {"jump_if", "'jump_if' expects 1 arguments"},
        {"jump 9223372036854775808", "Invalid stack address: '9223372036854775808'"},
        {"jump +-3", "Invalid stack address: '+-3'"},
        {"get", "'get' expects 1 arguments"},
        {"get speed", "'get' must take a string"},
        {"get \"", "Unterminated string in 'get'"},
        {"set \"ab", "Unterminated string in 'set'"},
        {"push", "'push' expects 1 arguments"},
        {"push yes", "Unrecognized value: 'yes'"},
        {"push 1x", "Invalid word, expected number"},
        {"call move", "'call' expects 2 arguments"},
        {"call \"move\" x", "Calls require the arity as a second argument"},
        {"call move 1", "'call' must take a string"},
        {"call \"move 1", "'call' expects 2 arguments"},
        {"call_parallel \"a\" 1 \"b\"", "Every call in parallel call requires an arity"},
        {"call_race a 1", "parallel calls must take a string"},
        {"call_race  1", "parallel calls must take a string"},
        {"call_race \" 1", "Every call in parallel call requires an arity"},  // one quoted token
        // A quote carrying a combining mark is no quote for the splitter, but the name still
        // lacks its closing quote.
        {"call_race \"\xCC\x81 1", "Unterminated string in parallel_call"},
        {"call_race \"a\" x", "Calls require the arity as a second argument"},
        {"Load 3", "Invalid op: 'Load'"},
        {"load\t3", "Invalid op: 'load\t3'"},
        {" ", "Invalid op: ''"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.line), c.message) << c.line;
}

TEST(IrText, ShellSplitWalksGraphemeClusters) {
    using V = std::vector<std::string_view>;
    // Consecutive blanks yield an empty token between them, and empty input yields one empty
    // token, not none.
    EXPECT_EQ(shell_split("get \"my prop\""), (V{"get", "\"my prop\""}));
    EXPECT_EQ(shell_split("a  b"), (V{"a", "", "b"}));
    EXPECT_EQ(shell_split(""), (V{""}));
    // A blank followed by a combining acute accent is one cluster: not a separator.
    EXPECT_EQ(shell_split("a \xCC\x81" "b c"), (V{"a \xCC\x81" "b", "c"}));
    // A quote that combines with a mark does not open a quoted run.
    EXPECT_EQ(shell_split("x \"\xCC\x81 y"), (V{"x", "\"\xCC\x81", "y"}));
    EXPECT_EQ(shell_split("get \"é x\""), (V{"get", "\"é x\""}));
}

TEST(IrProgram, ReadsLinesSkippingEmptyOnes) {
    // CR LF ends a line like LF, empty lines are skipped, and a label is an op of its own. A
    // trailing newline adds no op, and empty text reads as zero ops.
    auto program = parse_program("push 1\r\n\nlabel:\nreturn");
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, (std::vector<Op>{Op::push(Value(1.0)), Op::label("label"), Op::simple(OpCode::Return)}));
    auto trailing = parse_program("pop\n");
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->size(), 1u);
    EXPECT_EQ(parse_program("")->size(), 0u);
}

TEST(IrProgram, ErrorsCarryTheirLineNumber) {
    const struct { const char* text; const char* message; } cases[] = {
        {"push 1\n\nlod", "[line 3] Invalid op: 'lod'"},
        {"pop\n \n", "[line 2] Invalid op: ''"},
        {"pop\r\npush \"x\r\n", "[line 2] Unterminated string"},
    };
    for (const auto& c : cases) {
        auto program = parse_program(c.text);
        ASSERT_FALSE(program) << c.text;
        EXPECT_EQ(program.error().to_string(), c.message);
    }
    // The line is the error's place too, as a compile error's is; IR text has no columns, and
    // the text names the line already.
    const Error e = parse_program("pop\n\nlod").error();
    // The span starts and ends at the error's line, with column 0 at both ends.
    EXPECT_EQ(e.span(), (Span{3, 0, 3, 0}));
    EXPECT_EQ(e.where(), "");
}

TEST(IrProgram, PrintsOneLinePerInstruction) {
    // print_program ends every op with a newline, including the last, and reading that text back
    // must give the same ops.
    const std::vector<Op> program{Op::push(Value("hi")), Op::call("say", 1), Op::call_parallel({})};
    const std::string text = print_program(program);
    EXPECT_EQ(text, "push \"hi\"\ncall \"say\" 1\ncall_parallel\n");
    EXPECT_EQ(*parse_program(text), program);
}

}  // namespace
