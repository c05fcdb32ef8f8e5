// The code generator and the compiler facade: instruction listings compared as IR text, the
// errors of every stage of a compilation, and what a facade keeps from one compilation to the
// next.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "compiler/codegen.h"
#include "compiler/internals.h"
#include "frontend/parser.h"
#include "host_fakes.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Accepts only value arguments.
class PickyGenerator final : public CallableGenerator {
public:
    // generate only fails with "unused"; the compile-time check is what these tests exercise.
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return fail(Error::foreign("unused")); }
    // Refuses the call if any argument is a word; values of any kind pass.
    Status check_syntax(std::vector<Arg> args) const override {
        for (const auto& a : args) {
            if (a.is_word()) return fail(Error::call("picky takes no words"));
        }
        return {};
    }
};

// A property whose host side fails when asked whether it can be written.
class BrokenProp final : public Prop {
public:
    Result<Value> get() const override { return Value(); }
    Status set(Value) override { return {}; }
    // This failure is reported as a compile error carrying the host's message when a script
    // assigns to the property.
    Result<bool> settable() const override { return fail(Error::foreign("no access")); }
};

// Registers on the facade that is compiling it, from inside its check.
class IntrudingGenerator final : public CallableGenerator {
public:
    // Keeps the facade it will be registered on, so check_syntax can call back into it
    // mid-compilation.
    IntrudingGenerator(VeskCompiler* target, std::shared_ptr<Log> log) : target_(target), log_(std::move(log)) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return fail(Error::foreign("unused")); }
    Status check_syntax(std::vector<Arg>) const override {
        // Both attempts happen while the facade is compiling; each result, success or error text,
        // goes to the log.
        auto r = target_->register_property("late", std::make_unique<BrokenProp>());
        log_->push_back(r ? "registered" : r.error().to_string());
        auto nested = vesk::compile_nonconsuming(*target_, "$x = 1;");
        log_->push_back(nested ? "compiled" : nested.error().front().to_string());
        return {};
    }

private:
    VeskCompiler* target_;
    std::shared_ptr<Log> log_;
};

// A host whose methods throw (what `thrower` throws) where they should return an error.
class ThrowingGenerator final : public CallableGenerator {
public:
    // The thrower replaces the normal work of check_syntax, so whatever it throws escapes into the
    // compiler.
    explicit ThrowingGenerator(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return fail(Error::foreign("unused")); }
    Status check_syntax(std::vector<Arg>) const override {
        thrower_();
        return {};
    }

private:
    std::function<void()> thrower_;
};

class ThrowingProp final : public Prop {
public:
    explicit ThrowingProp(std::function<void()> thrower) : thrower_(std::move(thrower)) {}
    Result<Value> get() const override { return Value(); }
    Status set(Value) override { return {}; }
    // settable is asked by the compiler when a script assigns to the property, so throwing here
    // reaches the compilation.
    Result<bool> settable() const override {
        thrower_();
        return true;
    }

private:
    std::function<void()> thrower_;
};

// One table row: a name for SCOPED_TRACE, the source, and the expected listing string.
struct Case {
    const char* what;
    const char* source;
    const char* ir;  // the listing, or "errors:" and one error per line
};

// Turns either outcome into one string so a row can compare success and failure alike.
std::string listing(const CompileResult& r) {
    if (r) return print_program(*r);
    std::string s = "errors:\n";
    for (const auto& e : r.error()) s += e.to_string() + "\n";
    return s;
}

// Each test gets a fresh facade with four callables (move, wait, say, picky) and three properties:
// speed, fixed (read-only) and broken (its settable fails).
class Codegen : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    VeskCompiler vc;

    void SetUp() override {
        for (const char* name : {"move", "wait", "say"}) {
            ASSERT_TRUE(vc.register_callable(name, std::make_unique<FakeGenerator>(log, name)));
        }
        ASSERT_TRUE(vc.register_callable("picky", std::make_unique<PickyGenerator>()));
        ASSERT_TRUE(vc.register_property("speed", std::make_unique<FakeProp>(log, "speed", Value(1.0))));
        ASSERT_TRUE(vc.register_property("fixed", std::make_unique<FakeProp>(log, "fixed", Value(1.0), false)));
        ASSERT_TRUE(vc.register_property("broken", std::make_unique<BrokenProp>()));
    }

    // compile_nonconsuming leaves the registrations in vc, so one fixture serves many
    // compilations.
    std::string compile(std::string_view source) { return listing(vesk::compile_nonconsuming(vc, source)); }

    void check_table(std::initializer_list<Case> cases) {
        // SCOPED_TRACE tags any failure with the row's name.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(compile(c.source), c.ir);
        }
    }
};


TEST_F(Codegen, Expressions) {
    // Every listing opens with a jump over the group code, "jump 1" when there is none. Jumps
    // count from the jump itself: in the and rows dup keeps the left value, and jump_unless skips
    // the right operand and the and when it is falsy, leaving that copy as the result; or does the
    // same with jump_if. ^ binds tighter than * / %, which bind tighter than -, and a negative
    // literal folds into push -3 while - $x emits neg.
    check_table({
        {"empty source", "", "jump 1\n"},
        {"property read after comparison, short-circuit and, not",
         "$x = 1; $y = $x + 2 > $speed and not $speed; use $speed;", R"(jump 1
push 1
store 0
load 0
push 2
add
get "speed"
gt
dup
jump_unless 4
get "speed"
not
and
store 1
)"},
        {"chained and: each jump lands after its own and",
         "$a = true; $b = false; $c = nil; $d = $a and $b and $c;", R"(jump 1
push true
store 0
push false
store 1
push nil
store 2
load 0
dup
jump_unless 3
load 1
and
dup
jump_unless 3
load 2
and
store 3
)"},
        {"or with a compound right operand", "$a = 1; $b = $a or $a + 2;", R"(jump 1
push 1
store 0
load 0
dup
jump_if 5
load 0
push 2
add
or
store 1
)"},
        {"arithmetic precedence", "$a = 1; $b = $a - 1 * 2 / 3 % 4 ^ 5;", R"(jump 1
push 1
store 0
load 0
push 1
push 2
mul
push 3
div
push 4
push 5
exp
mod
sub
store 1
)"},
        {"comparisons and equalities", "$a = 1; $c = $a <= 1 == $a >= 2 != $a < 3;", R"(jump 1
push 1
store 0
load 0
push 1
le
load 0
push 2
ge
eq
load 0
push 3
lt
ne
store 1
)"},
        {"absolute values, negation, brackets, strings",
         "$x = |-3|; $y = |- $x|; $z = ($x - \"a\");", R"(jump 1
push -3
abs
store 0
load 0
neg
abs
store 1
load 0
push "a"
sub
store 2
)"},
    });
}

TEST_F(Codegen, AssignmentsAndControlFlow) {
    // Slots follow the order of first assignment, and += loads, adds and stores back into the same
    // slot. unless adds a not before jump_unless, and each taken branch ends with a jump past the
    // else. Loops end with a backward jump to their condition: in the while row jump -8 goes back
    // to load 0. Each break is a forward jump out of the innermost loop only.
    check_table({
        {"slots: reassignment reuses, a new name takes the next",
         "$a = 1; $b = 2; $a += 3; $c = $a;", R"(jump 1
push 1
store 0
push 2
store 1
load 0
push 3
add
store 0
load 0
store 2
)"},
        {"property assignment needs no use", "$speed = 3;", "jump 1\npush 3\nset \"speed\"\n"},
        {"if with else", "$a = true; $b = 0; if $a { $b = 1; } else { $b = 2; }", R"(jump 1
push true
store 0
push 0
store 1
load 0
jump_unless 4
push 1
store 1
jump 3
push 2
store 1
)"},
        {"empty if without else", "if true { }", "jump 1\npush true\njump_unless 2\njump 1\n"},
        {"unless with else", "unless false { yield; } else { return; }", R"(jump 1
push false
not
jump_unless 3
yield
jump 2
return
)"},
        {"else-if ladder: every exit lands after the last else",
         "if true { yield; } else unless false { return; } else { yield; }", R"(jump 1
push true
jump_unless 3
yield
jump 7
push false
not
jump_unless 3
return
jump 2
yield
)"},
        {"while", "$n = 0; while $n < 3 { $n = $n + 1; }", R"(jump 1
push 0
store 0
load 0
push 3
lt
jump_unless 6
load 0
push 1
add
store 0
jump -8
)"},
        {"until", "until true { yield; }", "jump 1\npush true\nnot\njump_unless 3\nyield\njump -4\n"},
        {"breaks leave the innermost loop around them",
         "while true { break; while false { break; if true { break; } } break; }", R"(jump 1
push true
jump_unless 12
jump 11
push false
jump_unless 7
jump 6
push true
jump_unless 3
jump 3
jump 1
jump -7
jump 2
jump -12
)"},
    });
}

TEST_F(Codegen, GroupsCallsAndParallelStatements) {
    // A group opens with its label and pops its value parameters before return; word parameters
    // emit no code, and callers push only values. In parallel and race each native call gets a
    // "#"-named wrapper group, one per callable and arity, and a different arity of the same
    // callable gets its own wrapper such as "#move#2". Arguments are pushed in reverse so the
    // first branch's values end on top, and a group declared twice keeps only the second body
    // before its closing return.
    check_table({
        {"group body pops its value parameters",
         "group add $a $b { $c = $a + $b; }", R"(jump 9
add:
load 0
load 1
add
store 2
pop
pop
return
)"},
        {"word and value parameters; the word emits nothing",
         "group drive to $p { move $p; } drive to 5;", R"(jump 6
drive:
load 0
call "move" 1
pop
return
push 5
call "drive" 1
)"},
        {"native calls without values", "say; say hello world;", "jump 1\ncall \"say\" 0\ncall \"say\" 0\n"},
        {"a group declared twice keeps the second", "group g { yield; } group g { return; } g;", R"(jump 4
g:
return
return
call "g" 0
)"},
        {"parallel: wrapper for the native call, arguments reversed",
         "group g $x { yield; } parallel { g 1; move 2 3; }", R"(jump 8
g:
yield
pop
return
#move:
call "move" 2
return
push 3
push 2
push 1
call_parallel "g" 1 "#move" 2
)"},
        {"race lists its calls in source order", "group g $x { } race { wait 1; g 2; }", R"(jump 7
g:
pop
return
#wait:
call "wait" 1
return
push 2
push 1
call_race "#wait" 1 "g" 1
)"},
        {"one wrapper per callable and arity",
         "parallel { move 1; wait 1; } race { move 1 2; wait 3; } parallel { move 4; }", R"(jump 10
#move:
call "move" 1
return
#wait:
call "wait" 1
return
#move#2:
call "move" 2
return
push 1
push 1
call_parallel "#move" 1 "#wait" 1
push 3
push 2
push 1
call_race "#move#2" 2 "#wait" 1
push 4
call_parallel "#move" 1
)"},
    });
}

TEST_F(Codegen, NativeCallsAreShownTheirArguments) {
    // The error for $x is reported, yet every native call is still checked: words reach
    // check_syntax as quoted words, values as "a value", and a call with no arguments gets an
    // empty list, the one inside parallel included.
    ASSERT_EQ(compile("say hello $x; parallel { move to 1; } say; $x = 1;"),
              "errors:\n[line 0] Variable 'x' used before it was declared\n");
    EXPECT_EQ(*log, (Log{"check say('hello',a value)", "check move('to',a value)", "check say()"}));
}

TEST_F(Codegen, ErrorsAreCollectedInOrder) {
    // Errors come back in source order and one bad statement does not stop later ones. An unknown
    // callable drops its whole parallel statement while the next statement's error is still
    // reported; a group is known only after its declaration, not inside its own body; a group
    // cannot take a native callable's name; and word parameters must match exactly at their
    // position.
    check_table({
        {"undeclared variable", "$y = $x;", "errors:\n[line 0] Variable 'x' used before it was declared\n"},
        {"main variable inside a group", "$x = 1; group g { $y = $x; }",
         "errors:\n[line 0] Variable 'x' used before it was declared\n"},
        {"group variable in the main program", "group g $p { } $y = $p;",
         "errors:\n[line 0] Variable 'p' used before it was declared\n"},
        {"property read without use, even once assigned", "$speed = 1; $x = $speed;",
         "errors:\nThe 'speed' property was not declared with a 'use' statement\n"},
        {"unsettable and failing properties", "$fixed = 1; $broken = 2;",
         "errors:\n[line 0] External property 'fixed' not settable\nno access\n"},
        {"use of an unknown property", "use $nothing;", "errors:\nNo property named 'nothing' was registered\n"},
        {"unknown call", "jump 1;", "errors:\nNo callable named 'jump' was registered\n"},
        {"group called before its declaration, and inside its own body", "g; group g { g; }",
         "errors:\nNo callable named 'g' was registered\nNo callable named 'g' was registered\n"},
        {"group named like a native callable", "group move { }",
         "errors:\nA callable named 'move' is already registered\n"},
        {"group arguments", "group drive to $p { } drive at 1; drive 1 2; drive to 1 2;", R"(errors:
Argument at position 0 should be 'to'
Argument at position 0 should be 'to'
Call to 'drive' expected 2 arguments but got 3
)"},
        {"a value where a word is expected, second position", "group go $p fast { } go 1 2;",
         "errors:\nArgument at position 1 should be 'fast'\n"},
        {"native check fails, in a call and in a parallel statement", "picky now; race { picky 1 now; }",
         "errors:\npicky takes no words\npicky takes no words\n"},
        {"an unknown call drops the whole parallel statement", "parallel { move 1; nope 2; } $a = $b;",
         "errors:\nNo callable named 'nope' was registered\n[line 0] Variable 'b' used before it was declared\n"},
    });
}

TEST(CodegenFacade, SyntaxErrorsLeaveTheCompilerUntouched) {
    // The facade reports exactly what the parser returns for these two syntax errors and never
    // creates a compiler, as the null internals show.
    const char* source = "$x = ;\n$y = 1 +";
    auto parsed = Parser(Lexer(source)).parse();
    ASSERT_FALSE(parsed);
    VeskCompiler vc;
    auto r = vesk::compile_nonconsuming(vc, source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), parsed.error());
    EXPECT_EQ(r.error().front().kind(), ErrorKind::Parse);
    EXPECT_EQ(VeskCompilerInternals::compiler(vc), nullptr);
    // The failed parse leaves the facade usable.
    EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "$x = 1;")), "jump 1\npush 1\nstore 0\n");
}

TEST(CodegenFacade, Registrations) {
    auto log = std::make_shared<Log>();
    VeskCompiler vc;
    ASSERT_TRUE(vc.register_callable("move", std::make_unique<FakeGenerator>(log, "move")));
    // A second callable under a taken name is refused, while properties have their own names, so a
    // property may also be called move.
    auto again = vc.register_callable("move", std::make_unique<FakeGenerator>(log, "other"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "A callable named 'move' is already registered");
    ASSERT_TRUE(vc.register_property("move", std::make_unique<FakeProp>(log, "move", Value())));
    auto prop = vc.register_property("move", std::make_unique<FakeProp>(log, "move", Value()));
    ASSERT_FALSE(prop);
    EXPECT_EQ(prop.error().to_string(), "A property named 'move' is already registered");

    // The first registration stays: compiling a call still asks it.
    ASSERT_TRUE(vesk::compile_nonconsuming(vc, "move;"));
    // The entry comes from the first generator, logged as "move", not from the refused "other".
    EXPECT_EQ(*log, (Log{"check move()"}));
}

TEST(CodegenFacade, RegisteringOrCompilingFromInsideACompilationIsRefused) {
    auto log = std::make_shared<Log>();
    VeskCompiler vc;
    // The generator receives the facade itself, so its check runs while this very compilation is
    // in progress.
    ASSERT_TRUE(vc.register_callable("intrude", std::make_unique<IntrudingGenerator>(&vc, log)));
    EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "intrude;")), "jump 1\ncall \"intrude\" 0\n");
    // Both nested attempts are refused with the same message, yet the outer compilation still
    // succeeds.
    EXPECT_EQ(*log, (Log{"Cannot modify compiler state while it's running",
                         "Cannot modify compiler state while it's running"}));
    // The in-progress flag is cleared once the compilation returns.
    EXPECT_FALSE(VeskCompilerInternals::compiler(vc)->is_in_progress());
    // A failed compilation clears the flag as well.
    EXPECT_FALSE(vesk::compile_nonconsuming(vc, "intrude; nope;"));
    EXPECT_FALSE(VeskCompilerInternals::compiler(vc)->is_in_progress());
    // The refused registration left no entry behind, so the name late is free now.
    EXPECT_TRUE(vc.register_property("late", std::make_unique<BrokenProp>()));
    EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "$x = 1;")), "jump 1\npush 1\nstore 0\n");
}

// What a host's compile-time method throws is its failure, not memory running out: an error
// naming the method and what was thrown, among the compilation's other errors.
TEST(CodegenFacade, AHostMethodThatThrowsIsAForeignErrorNamingIt) {
    struct ThrowCase {
        const char* what;
        std::function<void()> thrower;
        const char* thrown;
    };
    // Each row pairs a kind of throw with the text it becomes: a standard exception's type and
    // message, or just the type for anything else.
    const ThrowCase cases[] = {
        {"a runtime error", [] { throw std::runtime_error("no wings"); }, "std::runtime_error: no wings"},
        {"a logic error", [] { throw std::out_of_range("slot 3"); }, "std::out_of_range: slot 3"},
        {"not a std::exception", [] { throw 7; }, "int"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto log = std::make_shared<Log>();
        VeskCompiler vc;
        ASSERT_TRUE(vc.register_callable("fly", std::make_unique<ThrowingGenerator>(c.thrower)));
        ASSERT_TRUE(vc.register_property("speed", std::make_unique<ThrowingProp>(c.thrower)));
        ASSERT_TRUE(vc.register_callable("move", std::make_unique<FakeGenerator>(log, "move")));
        // fly is checked twice, once alone and once inside parallel, speed's settable once, and $y
        // gives the usual error; each throw becomes one error in its place and the compilation
        // keeps going.
        auto r = vesk::compile_nonconsuming(vc, "fly;\nparallel { move 1; fly 2; }\n$speed = 1;\n$x = $y;");
        ASSERT_FALSE(r);
        const std::string check = std::string("'check_syntax' of action 'fly' threw ") + c.thrown;
        const std::string settable = std::string("'settable' of property 'speed' threw ") + c.thrown;
        EXPECT_EQ(listing(r), "errors:\n" + check + "\n" + check + "\n" + settable +
                                  "\n[line 0] Variable 'y' used before it was declared\n");
        EXPECT_EQ(r.error().front().kind(), ErrorKind::Foreign);
        EXPECT_EQ(r.error().front().span().line, 1u);
        EXPECT_EQ(r.error()[2].span().line, 3u);
        // move inside the parallel statement is still checked with its value despite fly failing
        // beside it.
        EXPECT_EQ(*log, (Log{"check move(a value)"}));
        // The same facade compiles normally afterwards.
        EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "move 1;")), "jump 1\npush 1\ncall \"move\" 1\n");
    }
}

// A failed allocation stays what it is wherever it happens, in a host's method too.
TEST(CodegenFacade, AHostMethodThatRunsOutOfMemoryFailsTheCompilationAsOutOfMemory) {
    VeskCompiler vc;
    ASSERT_TRUE(vc.register_callable("fly", std::make_unique<ThrowingGenerator>([] { throw std::bad_alloc(); })));
    auto r = vesk::compile_nonconsuming(vc, "fly; $x = $y;");
    ASSERT_FALSE(r);
    // Unlike other throws, bad_alloc ends the compilation with this one error; the $y error that
    // follows is never reported.
    EXPECT_EQ(listing(r), "errors:\nOut of memory\n");
    // The in-progress flag is cleared all the same and the next compilation works.
    EXPECT_FALSE(VeskCompilerInternals::compiler(vc)->is_in_progress());
    EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "$x = 1;")), "jump 1\npush 1\nstore 0\n");
}

// An exception from the host's interrupt check, asked while code is generated, is not taken for
// memory running out: it stops the compilation with an error saying what threw, and the
// compiler is ready for the next compilation.
TEST(CodegenFacade, OtherExceptionsAreNotOutOfMemoryAndLeaveTheCompilerUsable) {
    VeskCompiler vc;
    vc.set_interrupt_check(
        [](void* data) -> Status {
            const auto* compiler = VeskCompilerInternals::compiler(*static_cast<VeskCompiler*>(data));
            if (compiler && compiler->is_in_progress()) throw std::logic_error("a bug");
            return {};
        },
        &vc);
    std::string source;
    // kInterruptPeriod statements give the code generator enough work to ask the check.
    for (std::uint32_t i = 0; i < Compiler::kInterruptPeriod; ++i) source += "$x = 1;\n";
    auto stopped = vesk::compile_nonconsuming(vc, source);
    ASSERT_FALSE(stopped);
    ASSERT_EQ(stopped.error().size(), 1u);
    // The throw becomes this single error, naming the check and what it threw.
    EXPECT_EQ(stopped.error().front().to_string(), "the interrupt check threw std::logic_error: a bug");
    EXPECT_FALSE(VeskCompilerInternals::compiler(vc)->is_in_progress());
    // Removing the check lets the next compilation run without it.
    vc.set_interrupt_check(nullptr, nullptr);
    EXPECT_EQ(listing(vesk::compile_nonconsuming(vc, "$x = 1;")), "jump 1\npush 1\nstore 0\n");
}

TEST_F(Codegen, EachCompilationStartsClean) {
    // A failure leaves nothing behind for the next compilation.
    EXPECT_EQ(compile("$a = $b;"), "errors:\n[line 0] Variable 'b' used before it was declared\n");
    EXPECT_EQ(compile("$c = 1;"), "jump 1\npush 1\nstore 0\n");

    // A full script with a use, a group and a wrapper; the compilations after it show none of it
    // survives.
    ASSERT_EQ(compile("use $speed; group g { yield; } $x = $speed; parallel { move 1; }"), R"(jump 7
g:
yield
return
#move:
call "move" 1
return
get "speed"
store 0
push 1
call_parallel "#move" 1
)");
    // Neither the groups, nor the use, nor the variables of the first script carry over: the new
    // program has no code for them, and a fresh interpreter's stack holds none of those slots.
    EXPECT_EQ(compile("$y = 2; $z = $y;"), "jump 1\npush 2\nstore 0\nload 0\nstore 1\n");
    // g was a group of the earlier script only.
    EXPECT_EQ(compile("g;"), "errors:\nNo callable named 'g' was registered\n");
    EXPECT_EQ(compile("$x = 1;"), "jump 1\npush 1\nstore 0\n");
    // The use of speed did not carry over either.
    EXPECT_EQ(compile("$v = $speed;"), "errors:\nThe 'speed' property was not declared with a 'use' statement\n");
    // The wrapper names start afresh: a two-value move now gets the plain "#move".
    EXPECT_EQ(compile("parallel { move 1 2; }"), R"(jump 4
#move:
call "move" 2
return
push 2
push 1
call_parallel "#move" 2
)");
}

TEST_F(Codegen, PackagingMovesTheRegistrationsOut) {
    // package_program moves everything registered in vc into the Program together with the code.
    auto code = vesk::compile_nonconsuming(vc, "move;");
    ASSERT_TRUE(code);
    Program program = vesk::package_program(vc, *code);
    EXPECT_EQ(program.code, *code);
    // All four callables and all three properties went across.
    EXPECT_EQ(program.callables.size(), 4u);
    EXPECT_TRUE(program.callables.contains("move"));
    EXPECT_EQ(program.props.size(), 3u);
    EXPECT_TRUE(program.props.contains("speed"));

    // vc now has nothing registered, so move is unknown and $speed is an ordinary variable that
    // takes slot 0.
    EXPECT_EQ(compile("move;"), "errors:\nNo callable named 'move' was registered\n");
    EXPECT_EQ(compile("use $speed;"), "errors:\nNo property named 'speed' was registered\n");
    EXPECT_EQ(compile("$speed = 1;"), "jump 1\npush 1\nstore 0\n");  // now a plain variable
    // The name is free again, so registering it succeeds.
    EXPECT_TRUE(vc.register_callable("move", std::make_unique<FakeGenerator>(log, "move")));
    EXPECT_EQ(compile("move;"), "jump 1\ncall \"move\" 0\n");
}

// Trees the parser never builds, made by hand: each failing node keeps what it emitted so far
// and the error carries line 0.
TEST(CodegenTrees, NodesTheParserNeverMakes) {
    auto tok = [](TokenType ty) { return Token::artificial(ty, "?"); };
    auto num = [](double d) { return Expr::literal(Literal{d}); };
    auto assign_x = [&](ExprPtr value) {
        Token name = tok(TokenType::Ident);
        name.literal = Literal{IdentLit{"x"}};
        // Wraps an expression in an assignment to $x so each case compiles as one statement.
        return Stmt::var(name, std::move(value));
    };
    struct TreeCase {
        const char* what;
        std::function<StmtPtr()> make;
        const char* ir;
        const char* error;  // empty: none
    };
    // Each row shows what was emitted around the bad node: it emits its operands but no operator,
    // and the statement around it goes on, so most rows still end with store 0. logical plus stops
    // after the dup with no right operand, logical xor is valid and emits both operands and xor
    // with no jump, and a target without identifier pushes the value but stores nothing.
    const TreeCase cases[] = {
        {"unary plus", [&] { return assign_x(Expr::unary(tok(TokenType::Plus), num(1))); },
         "push 1\nstore 0\n", "[line 0] Invalid unary operator"},
        {"binary and", [&] { return assign_x(Expr::binary(num(1), tok(TokenType::And), num(2))); },
         "push 1\npush 2\nstore 0\n", "[line 0] Invalid binary operator"},
        {"logical plus", [&] { return assign_x(Expr::logical(num(1), tok(TokenType::Plus), num(2))); },
         "push 1\ndup\nstore 0\n", "[line 0] Invalid logical operator"},
        {"logical xor", [&] { return assign_x(Expr::logical(num(1), tok(TokenType::Xor), num(0))); },
         "push 1\npush 0\nxor\nstore 0\n", ""},
        {"identifier literal", [&] { return assign_x(Expr::literal(Literal{IdentLit{"y"}})); },
         "store 0\n", "[line 0] You are actually using literal identifiers, stupid!"},
        {"variable without identifier", [&] { return assign_x(Expr::variable(tok(TokenType::Ident))); },
         "store 0\n", "[line 0] Variable was somehow called without an associated identifier"},
        {"assignment target without identifier", [&] { return Stmt::var(tok(TokenType::Ident), num(3)); },
         "push 3\n", "[line 0] Invalid variable name"},
        {"use without identifier", [&] { return Stmt::use(tok(TokenType::Ident)); }, "",
         "[line 0] 'use' statements must only use identifiers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Compiler compiler;
        StmtPtr stmt = c.make();
        // statement() is called directly, so no leading jump is emitted and errors stay in
        // compiler.errors.
        compiler.statement(*stmt);
        std::vector<Op> emitted;
        // move_into drains the emitted instructions into a vector for printing.
        compiler.instructions.move_into(emitted);
        EXPECT_EQ(print_program(emitted), c.ir);
        std::string errors;
        for (const auto& e : compiler.errors) errors += e.to_string();
        EXPECT_EQ(errors, c.error);
    }
}

// Chains are not nesting: they compile without a recursion per term or link, and run.
class LongChains : public ::testing::Test {
protected:
    // Every chain has this many terms: the first, kTerms - 2 links and the last.
    static constexpr int kTerms = 100000;

    // Runs a compiled script that ends with `yield;` and returns the top of the main stack.
    static Value run_to_yield(const std::string& source, std::size_t expected_len = 0) {
        VeskCompiler vc;
        auto code = vesk::compile_nonconsuming(vc, source);
        if (!code) {
            ADD_FAILURE() << code.error().front().to_string();
            return Value();
        }
        if (expected_len != 0) {
            EXPECT_EQ(code->size(), expected_len);
        }
        Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));
        auto r = interp.step();
        EXPECT_TRUE(r && *r == InterpreterState::Yield);
        // $x is the only variable, so its slot is the top of main's stack.
        return internals(interp).root_context().stack.back();
    }

    // Builds "$x = ", the first term, kTerms - 2 copies of link and the last term, then ";
    // yield;", for kTerms terms in all.
    static std::string chain(const char* first, const char* link, const char* last) {
        std::string s = "$x = ";
        s += first;
        for (int i = 1; i < kTerms - 1; ++i) s += link;
        s += last;
        return s + "; yield;";
    }
};

TEST_F(LongChains, Operators) {
    // jump, kTerms pushes, kTerms - 1 adds, store, yield
    EXPECT_EQ(run_to_yield(chain("1", " + 1", " + 1"), 2 * kTerms + 2), Value(double(kTerms)));
    // == groups from the left: 1 == 1 gives true, and each true == true keeps it true.
    EXPECT_EQ(run_to_yield(chain("1 == 1", " == true", " == true")), Value(true));
    // Decided by the first term, every jump is taken and must land after its own operator; the
    // left value itself is the result. Undecided, the operators combine into a boolean.
    EXPECT_EQ(run_to_yield(chain("nil", " and true", " and true")), Value());
    EXPECT_EQ(run_to_yield(chain("\"first\"", " or nil", " or nil")), Value("first"));
    // and combines into a boolean, so the final 7 turns into true rather than 7.
    EXPECT_EQ(run_to_yield(chain("true", " and true", " and 7")), Value(true));
    // or combines the same way: "last" turns into true.
    EXPECT_EQ(run_to_yield(chain("false", " or nil", " or \"last\"")), Value(true));
    // The and links stay true, then the final or's jump_if is taken, leaving that true as the
    // result.
    EXPECT_EQ(run_to_yield(chain("1", " and 2", " or 3")), Value(true));
}

TEST_F(LongChains, ElseIfLadder) {
    // n selects branch kTerms - 2, near the end of a ladder of kTerms tests; r starts at -1 so a
    // miss would show.
    std::string s = "$n = " + std::to_string(kTerms - 2) + "; $r = -1;";
    for (int i = 0; i < kTerms; ++i) {
        s += (i == 0 ? "if" : " else if");
        s += " $n == " + std::to_string(i) + " { $r = " + std::to_string(i) + "; }";
    }
    s += " else { $r = -2; } yield;";
    // Getting kTerms - 2 means every earlier test fell through and the taken branch's exit jump
    // skipped the rest of the ladder and the else.
    EXPECT_EQ(run_to_yield(s), Value(double(kTerms - 2)));
}

}  // namespace

namespace {

// check_syntax reports an interruption (the user pressed Ctrl-C while it ran) on its N-th call.
class InterruptedCheck final : public CallableGenerator {
public:
    // Takes the counter by reference so the test can read it and reset it between compilations.
    InterruptedCheck(int& calls, int at) : calls_(calls), at_(at) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return fail(Error::call("unused")); }
    Status check_syntax(std::vector<Arg>) const override {
        // Interrupts only on the at-th call; with at 0 it never does while the counter counts up
        // from zero.
        if (++calls_ == at_) return fail(Error::interruption("KeyboardInterrupt()"));
        return {};
    }

private:
    int& calls_;
    int at_;
};

// An interruption stops a compilation at once, from the host's periodic check (in the parser or
// in the code generator) or from a check_syntax, and is the one error reported; the compiler
// then compiles again as usual.
TEST(CompileInterrupt, StopsAtTheNextHostCallOrCheck) {
    // check_at and syntax_at pick which call interrupts; syntax_calls is how many check_syntax
    // calls are expected by then.
    struct Interruption {
        const char* what;
        std::string source;
        int check_at;  // the periodic check's call that interrupts; 0: never
        int syntax_at; // the check_syntax call that interrupts; 0: never
        int syntax_calls;
    };
    std::string calls;
    for (int i = 0; i < 5000; ++i) calls += "go; ";
    std::string assignments;
    for (int i = 0; i < 50'000; ++i) assignments += "$a = 1; ";
    for (const Interruption& c : {
             // Rows: check_syntax interrupts at its third call; the periodic check interrupts at
             // its first call while the assignments are parsed; and it interrupts at its third
             // call in the code generator, after 1023 check_syntax calls.
             Interruption{"check_syntax", calls, 0, 3, 3},
             Interruption{"parser check", assignments, 1, 0, 0},
             Interruption{"code generator check", calls, 3, 0, 1023},
         }) {
        int checks = 0, syntax = 0;
        // Holds the counter and threshold the interrupt check reads through its void* argument.
        struct Hook {
            int* checks;
            int at;
        } hook{&checks, c.check_at};
        VeskCompiler vc;
        ASSERT_TRUE(vc.register_callable("go", std::make_unique<InterruptedCheck>(syntax, c.syntax_at)));
        vc.set_interrupt_check(
            [](void* data) -> Status {
                auto* h = static_cast<Hook*>(data);
                if (++*h->checks == h->at) return fail(Error::interruption("interrupted"));
                return {};
            },
            &hook);
        // Whichever source raised it, the result is one error and it is an interruption.
        auto r = vesk::compile_nonconsuming(vc, c.source);
        ASSERT_FALSE(r) << c.what;
        ASSERT_EQ(r.error().size(), 1u) << c.what;
        EXPECT_TRUE(r.error().front().is_interruption()) << c.what;
        EXPECT_EQ(syntax, c.syntax_calls) << c.what;
        // Only rows with a periodic interrupt check how many times the check was asked.
        if (c.check_at) {
            EXPECT_EQ(checks, c.check_at) << c.what;
        }
        // at 0 turns the periodic interrupt off, and the large negative start keeps check_syntax's
        // counter from reaching syntax_at in the rerun, which must then succeed on the same
        // facade.
        hook.at = 0;
        syntax = -1'000'000;
        EXPECT_TRUE(vesk::compile_nonconsuming(vc, c.source)) << c.what;
    }
}

}  // namespace
