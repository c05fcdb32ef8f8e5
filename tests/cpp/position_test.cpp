// Positions: the span every error carries (syntax, lexical, code generation, run time with its
// group calls), the line table beside a compiled program, and the slots reserved for variables
// first assigned inside blocks.
#include <gtest/gtest.h>

#include "compiler/internals.h"
#include "host_fakes.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

class Positions : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    VeskCompiler vc;

    void SetUp() override {
        ASSERT_TRUE(vc.register_callable("move", std::make_unique<FakeGenerator>(log, "move")));
        ASSERT_TRUE(vc.register_callable("jam", std::make_unique<FakeGenerator>(log, "jam", CallableScript{1, true})));
        ASSERT_TRUE(vc.register_property("speed", std::make_unique<FakeProp>(log, "speed", Value(1.0))));
        ASSERT_TRUE(vc.register_property("fixed", std::make_unique<FakeProp>(log, "fixed", Value(1.0), false)));
    }

    // Compiles `source` and runs it until it fails; the failure's error.
    Error run_error(std::string_view source) {
        auto code = vesk::compile_nonconsuming(vc, source);
        EXPECT_TRUE(code) << (code ? "" : code.error().front().to_string());
        if (!code) return Error::foreign("did not compile");
        Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code), vesk::take_lines(vc)));
        for (int pass = 0; pass < 10; ++pass) {
            auto r = interp.step();
            if (!r) return r.error();
            if (*r == InterpreterState::Stop) break;
        }
        ADD_FAILURE() << "no error";
        return Error::foreign("no error");
    }

    // Runs a compiled script to its end and gives the main program's stack as text.
    std::string run_stack(std::string_view source) {
        auto code = vesk::compile_nonconsuming(vc, source);
        EXPECT_TRUE(code) << (code ? "" : code.error().front().to_string());
        if (!code) return "did not compile";
        Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code), vesk::take_lines(vc)));
        auto r = internals(interp).step_with(internals(interp).root_context());
        while (r && *r != ExecutionState::Stop && *r != ExecutionState::Yield) r = internals(interp).step_with(internals(interp).root_context());
        if (!r) return r.error().to_string();
        std::string s;
        for (const Value& v : internals(interp).root_context().stack) s += (s.empty() ? "" : " ") + v.to_string();
        return s;
    }
};

struct Placed {
    const char* what;
    const char* source;
    ErrorKind kind;
    Span span;
};

// Every error found before run time points at the offending token, name or call. Columns count
// code points and the end is exclusive.
TEST_F(Positions, CompileTimeErrorsCarryTheirSpan) {
    const Placed cases[] = {
        {"unterminated string", "$a = 1;\n$b = 'open\n", ErrorKind::Lex, {2, 6, 3, 1}},
        {"syntax error", "$a = 1;\n  $b = ;", ErrorKind::Parse, {2, 8, 2, 9}},
        {"end of input", "$a = 1;\n$b = 2", ErrorKind::EndOfStream, {2, 7, 2, 7}},
        {"undeclared variable", "$a = 1;\n$b = $a + $c;", ErrorKind::Compile, {2, 11, 2, 13}},
        {"columns count code points", "$é = \"ünï\"; $b = $nope;", ErrorKind::Compile, {1, 18, 1, 23}},
        {"property without use", "$a = $speed;", ErrorKind::UndeclaredProperty, {1, 6, 1, 12}},
        {"unsettable property", "\n\t$fixed = 2;", ErrorKind::Compile, {2, 2, 2, 8}},
        {"unknown property in use", "use $nothing;", ErrorKind::UnknownProperty, {1, 5, 1, 13}},
        {"unknown callable", "move 1;\n  fly to 3;", ErrorKind::UnknownCallable, {2, 3, 2, 6}},
        {"group arity", "group g $x { }\ng 1\n  2;", ErrorKind::Call, {2, 1, 3, 5}},
        {"group word", "group g to $x { }\ng at 1;", ErrorKind::Call, {2, 1, 2, 8}},
        {"group named like an action", "group move { }", ErrorKind::DuplicateCallable, {1, 7, 1, 11}},
        {"unknown callable in parallel", "parallel {\n  move 1;\n  fly;\n}", ErrorKind::UnknownCallable, {3, 3, 3, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = vesk::compile_nonconsuming(vc, c.source);
        ASSERT_FALSE(r);
        // An unterminated string also ends the input early: its error follows the parser's.
        const Error& e = c.kind == ErrorKind::Lex ? r.error().back() : r.error().front();
        EXPECT_EQ(e.kind(), c.kind) << e.to_string();
        EXPECT_EQ(e.span(), c.span) << e.where();
        EXPECT_FALSE(e.instruction());
        EXPECT_EQ(e.address(), 0u);  // not the line, which the kind carries in the same field
    }
}

// The text form stays what it always was: positions are beside it, not in it.
TEST_F(Positions, TextFormIsUnchanged) {
    auto r = vesk::compile_nonconsuming(vc, "$b = $c;");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().front().to_string(), "[line 0] Variable 'c' used before it was declared");
    EXPECT_EQ(r.error().front().where(), "at line 1, column 6");
}

// A run-time error names the failing instruction, its span and the group calls that led there,
// innermost first; the same program read from IR text knows the address alone.
TEST_F(Positions, RunTimeErrorsCarryAddressSpanAndFrames) {
    const char* source =
        "group inner $x {\n"
        "  $y = $x + \"s\";\n"
        "}\n"
        "group outer {\n"
        "  inner 5;\n"
        "}\n"
        "outer;\n";
    const Error e = run_error(source);
    EXPECT_EQ(e.kind(), ErrorKind::Type);
    EXPECT_EQ(e.span(), (Span{2, 8, 2, 16}));
    ASSERT_EQ(e.frames().size(), 2u);
    EXPECT_EQ(e.frames()[0], (Frame{"inner", {5, 3, 5, 11}}));
    EXPECT_EQ(e.frames()[1], (Frame{"outer", {7, 1, 7, 7}}));
    EXPECT_EQ(e.where(), "at line 2, column 8 (in group inner, called at line 5, column 3; "
                         "in group outer, called at line 7, column 1)");
    ASSERT_TRUE(e.instruction());

    auto code = vesk::compile_nonconsuming(vc, source);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->at(*e.instruction()).code, OpCode::Add);
    auto from_ir = Interpreter::from_ir(print_program(*code));
    ASSERT_TRUE(from_ir);
    EXPECT_TRUE(internals(*from_ir).lines().empty());
    auto r = from_ir->step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().instruction(), e.instruction());
    EXPECT_FALSE(r.error().span().known());
    EXPECT_EQ(r.error().frames(), (std::vector<Frame>{{"inner", {}}, {"outer", {}}}));
    EXPECT_EQ(r.error().where(), "at address " + std::to_string(*e.instruction()) + " (in group inner; in group outer)");
}

// A native call that fails inside a parallel block points at that call as written, not at the
// wrapper the compiler made; a group branch is a frame of its own.
TEST_F(Positions, BranchErrorsPointAtTheirCall) {
    const Error native = run_error(
        "group g {\n"
        "  parallel { move 1; jam 2; }\n"
        "}\n"
        "g;\n");
    EXPECT_EQ(native.to_string(), "call failed: jam");
    EXPECT_EQ(native.span(), (Span{2, 22, 2, 28}));
    EXPECT_EQ(native.frames(), (std::vector<Frame>{{"g", {4, 1, 4, 3}}}));
}

// Each call list keeps its calls' spans at its own address, wherever the layout puts it: in the
// group that replaced an earlier one of the same name (whose list is gone), in the main program.
TEST_F(Positions, CallListSpansFollowTheirInstruction) {
    auto code = vesk::compile_nonconsuming(vc, 
        "group g { parallel { move 1; move 2; } }\n"
        "group g { race { move 3; jam 4; } }\n"
        "parallel { jam 5; move 6; }\n");
    ASSERT_TRUE(code) << code.error().front().to_string();
    const LineTable lines = vesk::take_lines(vc);
    std::vector<std::vector<Span>> lists;
    for (std::size_t a = 0; a < code->size(); ++a) {
        const auto& calls = (*code)[a].calls();
        if (calls.empty()) continue;
        lists.emplace_back();
        for (std::size_t i = 0; i <= calls.size(); ++i) lists.back().push_back(lines.entry(a, i));
    }
    EXPECT_EQ(lists, (std::vector<std::vector<Span>>{{{2, 18, 2, 25}, {2, 26, 2, 32}, {}},
                                                    {{3, 12, 3, 18}, {3, 19, 3, 26}, {}}}));
}

TEST_F(Positions, GroupBranchIsAFrame) {
    const Error grouped = run_error(
        "group h $v {\n"
        "  $w = -$v;\n"
        "}\n"
        "race {\n"
        "  h \"x\";\n"
        "  move 1;\n"
        "}\n");
    EXPECT_EQ(grouped.to_string(), "Only numbers can be negated");
    EXPECT_EQ(grouped.span(), (Span{2, 8, 2, 11}));
    EXPECT_EQ(grouped.frames(), (std::vector<Frame>{{"h", {5, 3, 5, 9}}}));
}

// Errors found when a program is first run against its registrations point at the instruction.
TEST_F(Positions, VerificationErrorsPointAtTheirInstruction) {
    auto code = vesk::compile_nonconsuming(vc, "$a = 1;\nmove $a;");
    ASSERT_TRUE(code);
    Interpreter interp = InterpreterInternals::from_code(std::move(*code));  // no registrations, and no line table either
    auto r = interp.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::UnregisteredCallable);
    EXPECT_EQ(r.error().instruction(), r.error().address());

    code = vesk::compile_nonconsuming(vc, "$a = 1;\nmove $a;");
    ASSERT_TRUE(code);
    Program program{std::move(*code), {}, {}, vesk::take_lines(vc)};
    Interpreter placed = *InterpreterInternals::from_program(std::move(program));
    r = placed.step();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().span(), (Span{2, 1, 2, 9}));
}

// Instructions share the span of the construct that made them; the table keeps runs.
TEST(LineTable, RunsAndCallLists) {
    const Span a{1, 1, 1, 5}, b{2, 3, 2, 9};
    LineTable t = LineTable::from_spans({Span{}, a, a, a, b, a});
    t.add_entries(4, {Span{2, 4, 2, 6}, Span{2, 7, 2, 9}});
    EXPECT_EQ(t.at(0), Span{});
    EXPECT_EQ(t.at(2), a);
    EXPECT_EQ(t.at(4), b);
    EXPECT_EQ(t.at(5), a);
    EXPECT_EQ(t.at(6), Span{});
    EXPECT_EQ(t.entry(4, 1), (Span{2, 7, 2, 9}));
    EXPECT_EQ(t.entry(4, 2), Span{});
    EXPECT_EQ(t.entry(3, 0), Span{});
    EXPECT_TRUE(LineTable{}.empty());
}

// Runs are delta-encoded and searched from marks: every address of a long table with spans that
// jump about (backwards, far, unknown) reads back, and a table laid out as pieces (the main
// program's runs taken over at an offset) is the table of its flat spans.
TEST(LineTable, LongTablesAndPiecesReadBackEverySpan) {
    std::vector<Span> flat;
    std::uint32_t x = 12345;
    auto next = [&x] { return x = x * 1103515245u + 12345u; };
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t r = next() >> 8;
        if (r % 7 == 0) {
            flat.push_back(Span{});
        } else if (r % 5 == 0 && !flat.empty()) {
            flat.push_back(flat.back());  // a run longer than one instruction
        } else {
            const std::uint32_t line = r % 3 == 0 ? 4'000'000'000u - r % 1000 : 1 + r % 50;
            flat.push_back(Span{line, r % 200, line + r % 3, r % 11});
        }
    }
    const LineTable whole = LineTable::from_spans(flat);
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{333}, flat.size()}) {
        SCOPED_TRACE(split);
        LineTable pieces;
        for (std::size_t a = 0; a < split; ++a) pieces.append_run(a, flat[a]);
        SpanRunLog rest;
        for (std::size_t a = split; a < flat.size(); ++a)
            if (a == split || !(flat[a] == flat[a - 1])) rest.append(a - split, flat[a]);
        pieces.append_segment(split, std::move(rest));
        pieces.set_size(flat.size());
        for (std::size_t a = 0; a < flat.size(); ++a) {
            ASSERT_EQ(whole.at(a), flat[a]) << a;
            ASSERT_EQ(pieces.at(a), flat[a]) << a;
        }
        std::vector<std::pair<std::uint64_t, Span>> a_runs, b_runs;
        whole.for_each_run([&](std::uint64_t start, const Span& span) { a_runs.emplace_back(start, span); });
        pieces.for_each_run([&](std::uint64_t start, const Span& span) { b_runs.emplace_back(start, span); });
        EXPECT_EQ(a_runs, b_runs);
    }
}

// A variable first assigned in a block whose assignment did not run reads nil, and every other
// variable of the frame keeps its own slot.
TEST_F(Positions, VariablesOfBlocksThatDidNotRunReadNil) {
    struct Run {
        const char* what;
        const char* source;
        const char* stack;  // the main program's slots at its end
    };
    const Run cases[] = {
        {"skipped if", "if false { $x = 1; } $target = 20; $seen = $target; $nx = $x;", "nil 20 20 nil"},
        {"taken if", "if true { $x = 1; } $target = 20; $nx = $x;", "1 20 1"},
        {"else if ladder", "$n = 2; if $n == 1 { $a = 1; } else if $n == 2 { $b = 2; } else { $c = 3; } $z = 9;",
         "2 nil 2 nil 9"},
        {"unless", "unless true { $u = 1; } $v = 2;", "nil 2"},
        {"loop that never runs", "while false { $i = 1; $j = 2; } $k = 3;", "nil nil 3"},
        {"loop that runs", "$n = 0; while $n < 3 { $n += 1; $sq = $n * $n; } $after = $sq;", "3 9 9"},
        {"nested blocks", "$n = 0; while $n < 2 { $n += 1; if $n == 5 { $never = 1; } } $m = $never;",
         "2 nil nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run_stack(c.source), c.stack);
    }
}

// The reserved slots are filled as an assignment of nil would fill them, before the statement;
// a group's body gets the same. Reading such a variable before its assignment is still an error.
TEST_F(Positions, ReservedSlotsInTheListing) {
    auto listing = [&](const char* source) {
        auto r = vesk::compile_nonconsuming(vc, source);
        return r ? print_program(*r) : r.error().front().to_string();
    };
    EXPECT_EQ(listing("$a = 1; if $a { $b = 2; }"),
              "jump 1\npush 1\nstore 0\npush nil\nstore 1\nload 0\njump_unless 4\npush 2\nstore 1\njump 1\n");
    EXPECT_EQ(listing("group g { while true { $t = 1; break; } }"),
              "jump 11\ng:\npush nil\nstore 0\npush true\njump_unless 5\npush 1\nstore 0\njump 2\njump -5\nreturn\n");
    EXPECT_EQ(listing("if true { $y = $x; $x = 1; }"), "[line 0] Variable 'x' used before it was declared");
    EXPECT_EQ(listing("if true { $x += 1; }"), "[line 0] Variable 'x' used before it was declared");
    EXPECT_EQ(listing("if true { $speed = 1; }"), "jump 1\npush true\njump_unless 4\npush 1\nset \"speed\"\njump 1\n");
}

// A group that reads a variable of a branch not taken gets nil instead of a neighbour's value.
TEST_F(Positions, GroupsReadTheirOwnSlots) {
    auto code = vesk::compile_nonconsuming(vc, 
        "group heat $on {\n"
        "  if $on { $boost = 5; }\n"
        "  $target = 20;\n"
        "  move $target;\n"
        "  move $boost;\n"
        "}\n"
        "heat false;\n");
    ASSERT_TRUE(code);
    log->clear();
    Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code), vesk::take_lines(vc)));
    for (int pass = 0; pass < 5; ++pass) {
        auto r = interp.step();
        ASSERT_TRUE(r) << r.error().to_string();
        if (*r == InterpreterState::Stop) break;
    }
    EXPECT_EQ(*log, (Log{"generate move(20)", "poll move", "drop move", "generate move(nil)", "poll move",
                         "drop move"}));
}

}  // namespace
