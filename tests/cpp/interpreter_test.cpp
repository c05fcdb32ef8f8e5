/*
 * Drives the interpreter's run loop from IR text and checks stacks, errors and states. Each test
 * builds an Interpreter with from_ir, moves it with step, run, stop, end or reset, and reads the
 * root context and internal state through internals(). first_pass adds a trailing yield so one
 * step ends at a known point, then prints the root stack with stack_text. The cases cover results,
 * failures that leave stack and position untouched, yield and resume, jumps out of the program,
 * single steps with step_with, and fused loop sequences that must match their unfused
 * instructions.
 */
#include <gtest/gtest.h>

#include "host_fakes.h"
#include "interpreter/context.h"
#include "interpreter/internals.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Adds a non-fatal failure with the reader's message when the IR text does not parse, so every
// test here expects its program to read.
Interpreter from_ir(std::string_view text) {
    auto interp = Interpreter::from_ir(text);
    EXPECT_TRUE(interp) << interp.error().to_string();
    return std::move(*interp);
}

std::string stack_text(const ExecutionContext& ctx) {
    std::string s;
    // Each value is printed with to_string, and a blank goes in only after the first one, so an
    // empty stack prints "" and values 1 and 2 print "1 2".
    for (const auto& v : ctx.stack) s += (s.empty() ? "" : " ") + v.to_string();
    return s;
}

// Runs one pass of `program` followed by a yield and reports the root stack or the error.
std::string first_pass(const std::string& program) {
    Interpreter interp = from_ir(program + "\nyield");
    auto r = interp.step();
    // The "error: " prefix lets one expected string stand for either a stack or a failure, as the
    // fused cases use.
    if (!r) return "error: " + r.error().to_string();
    return stack_text(internals(interp).root_context());
}

TEST(RunLoop, DataArithmeticAndLogic) {
    // The expected stacks show the rules: store pops the top and writes it at the index, so 1 2 3
    // with store 0 gives 3 2, and an index equal to the remaining size puts it back at the end. A
    // jump offset counts from the jump's own address, so jump_unless 2 at address 1 lands on
    // address 3. pop on an empty stack is not an error.
    const struct { const char* program; const char* result; } cases[] = {
        {"push 1\npush 2\nsub", "-1"},
        {"push 2\npush 3\nexp", "8"},
        {"push 7\npush 2\ndiv", "3.5"},
        {"push -7\npush 2\nmod", "-1"},
        {"push 1\npush 0\ndiv", "inf"},
        {"push 1\npush 0\nmod", "NaN"},
        {"push \"a\"\npush \"b\"\nadd", "\"ab\""},
        {"push 1\npush \"1\"\neq", "false"},
        {"push 0\npush -0\neq", "true"},
        {"push NaN\npush NaN\nne", "true"},
        {"push NaN\npush 1\nlt", "false"},
        {"push 2\npush 2\nle", "true"},
        {"push 3\npush 2\ngt", "true"},
        {"push \"\"\npush 1\nor", "true"},
        {"push \"x\"\npush nil\nand", "false"},
        {"push true\npush 1\nxor", "false"},
        {"push nil\nnot", "true"},
        {"push 0\nneg", "-0"},
        {"push -3\nabs", "3"},
        {"push 1\ndup", "1 1"},
        {"pop\npush 1", "1"},
        {"push 1\npush 2\npush 3\nstore 2", "1 2 3"},
        {"push 1\npush 2\npush 3\nstore 0", "3 2"},
        {"push 1\npush 2\nload 0", "1 2 1"},
        {"jump 1\npush 1", "1"},
        {"push 0\njump_unless 2\npush 1\npush 2", "2"},
        {"push 1\njump_if 2\npush 1\npush 2", "2"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_pass(c.program), c.result) << c.program;
}

// A failing instruction changes nothing: its operands stay, the strand stays on it, and the next
// pass meets the same error at the same address.
TEST(RunLoop, InstructionErrors) {
    // Errors about stack bounds carry the failing instruction's address, and type errors carry
    // none. The load case uses the largest unsigned 64-bit index, and a huge call arity must still
    // report underflow at address 1.
    const struct { const char* program; const char* error; const char* stack_after; } cases[] = {
        {"push 1\npush \"a\"\nadd", "Right operand must be a number", "1 \"a\""},
        {"push \"a\"\npush 1\nadd", "Right operand must be a string", "\"a\" 1"},
        {"push true\npush 1\nadd", "Operands must be a number or a string", "true 1"},
        {"push \"a\"\npush \"b\"\nlt", "Both operands must be numbers", "\"a\" \"b\""},
        {"push 9\npush nil\nmul", "Both operands must be numbers", "9 nil"},
        {"dup", "[address 0] Stack underflow", ""},
        {"push 1\nadd", "[address 1] Stack underflow", "1"},
        {"jump_if 3", "[address 0] Stack underflow", ""},
        {"not", "[address 0] Stack underflow", ""},
        {"push 1\npush 2\nload 5", "[address 2] Attempt to index outside of the stack", "1 2"},
        {"load 18446744073709551615", "[address 0] Attempt to index outside of the stack", ""},
        {"push \"s\"\nneg", "Only numbers can be negated", "\"s\""},
        {"push nil\nabs", "Absolute value only works with numbers", "nil"},
        {"push 1\ncall_parallel \"g\" 2\ng:", "[address 1] Stack underflow", "1"},
        {"push 1\ncall_race \"g\" 1 \"g\" 1\ng:", "[address 1] Stack underflow", "1"},
        {"push 1\ncall_parallel \"g\" 1152921504606846976\ng:", "[address 1] Stack underflow", "1"},
        {"push 1\ncall \"g\" 2\ng:", "[address 1] Stack underflow", "1"},
    };
    for (const auto& c : cases) {
        Interpreter interp = from_ir(std::string(c.program) + "\nyield");
        // The second pass must meet the same error with the same stack, which shows that the
        // strand stays on the failing instruction and the state stays Active.
        for (int pass = 0; pass < 2; ++pass) {
            auto r = interp.step();
            ASSERT_FALSE(r) << c.program;
            EXPECT_EQ(r.error().to_string(), c.error) << c.program;
            EXPECT_EQ(stack_text(internals(interp).root_context()), c.stack_after) << c.program;
            EXPECT_EQ(internals(interp).state(), InternalState::Active);
        }
        // The host's way out: stop, then reset.
        EXPECT_TRUE(interp.end()) << c.program;
        EXPECT_TRUE(interp.reset()) << c.program;
    }
}

TEST(RunLoop, PassesEndAtYieldAndResumeAfterIt) {
    // Each step resumes after the last yield; return ends the program, so push 3 never runs and
    // the state becomes Finished.
    Interpreter interp = from_ir("push 1\nyield\npush 2\nyield\nreturn\npush 3");
    EXPECT_EQ(*interp.step(), InterpreterState::Yield);
    EXPECT_EQ(stack_text(internals(interp).root_context()), "1");
    EXPECT_EQ(internals(interp).state(), InternalState::Suspended);
    EXPECT_EQ(*interp.step(), InterpreterState::Yield);
    EXPECT_EQ(stack_text(internals(interp).root_context()), "1 2");
    EXPECT_EQ(*interp.step(), InterpreterState::Stop);
    EXPECT_EQ(internals(interp).state(), InternalState::Finished);
}

TEST(RunLoop, RunAndStopAreTheHostsLoop) {
    Interpreter interp = from_ir("push 1\nyield\nreturn");
    // run yields true while the program has more to do and false once it is complete; a failing
    // instruction comes back as the Result's error.
    EXPECT_EQ(interp.run(), Result<bool>(true));   // more to do
    EXPECT_EQ(interp.run(), Result<bool>(false));  // complete
    Interpreter failing = from_ir("dup");
    auto r = failing.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "[address 0] Stack underflow");
    Interpreter stopped = from_ir("yield\nyield");
    ASSERT_TRUE(stopped.run());
    EXPECT_TRUE(stopped.stop());
    EXPECT_EQ(internals(stopped).state(), InternalState::Finished);
}

TEST(RunLoop, EndsOnEmptyProgramAndOnJumpsOutside) {
    // Leaving the program in any direction, including the largest signed 64-bit offset and a taken
    // jump_if back past address 0, is a normal Stop, not an error.
    for (const char* program : {"", "jump -1", "jump 9223372036854775807", "push 1\njump_if -5"}) {
        Interpreter interp = from_ir(program);
        auto r = interp.step();
        ASSERT_TRUE(r) << program;
        EXPECT_EQ(*r, InterpreterState::Stop) << program;
    }
}

TEST(RunLoop, AFailedInstructionIsNeverSkipped) {
    Interpreter interp = from_ir("dup\npush 5\nyield");
    // The push 5 after the failing dup never runs on any pass, so the stack stays empty.
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(interp.step());
    EXPECT_EQ(stack_text(internals(interp).root_context()), "");
}

TEST(RunLoop, CountingLoop) {
    // The counter sits at index 0. jump_unless 6 at address 4 goes to the yield at 10, and jump -8
    // at address 9 goes back to the load at 1. With no yield inside the loop, the counter reaches
    // 1000 within a single step.
    Interpreter interp = from_ir(R"(push 0
load 0
push 1000
lt
jump_unless 6
load 0
push 1
add
store 0
jump -8
yield)");
    EXPECT_EQ(*interp.step(), InterpreterState::Yield);
    EXPECT_EQ(stack_text(internals(interp).root_context()), "1000");
}

TEST(RunLoop, StepWithExecutesOneInstruction) {
    Interpreter interp = from_ir("push 1\nyield\nreturn");
    ExecutionContext& root = internals(interp).root_context();
    // step_with runs exactly one instruction on the given context. Past the end it keeps returning
    // Stop, with ip left at 3.
    EXPECT_EQ(*internals(interp).step_with(root), ExecutionState::Continue);
    EXPECT_EQ(*internals(interp).step_with(root), ExecutionState::Yield);
    EXPECT_EQ(*internals(interp).step_with(root), ExecutionState::Stop);
    EXPECT_EQ(*internals(interp).step_with(root), ExecutionState::Stop);  // past the end
    EXPECT_EQ(root.ip, 3u);
}

}  // namespace

namespace {

// The dispatch loop runs common loop sequences fused; whatever the operands, the outcome must be
// the one of the instructions run one by one, errors and their addresses included.
TEST(RunLoop, FusedSequencesBehaveLikeTheirInstructions) {
    // Errors inside a fused run must name the address of the instruction that failed unfused: the
    // empty-stack load reports address 0. The last case uses slot 1, so fusion must honour the
    // index and not assume slot 0.
    const struct { const char* program; const char* result; } cases[] = {
        {"push 3\nload 0\npush 5\nlt\njump_unless 2\npush \"less\"", "3 \"less\""},
        {"push 7\nload 0\npush 5\nlt\njump_unless 2\npush \"less\"", "7"},
        {"push 5\nload 0\npush 5\nne\njump_unless 2\npush \"ne\"", "5"},
        {"push \"s\"\nload 0\npush 5\nlt\njump_unless 2", "error: Both operands must be numbers"},
        {"load 0\npush 5\nlt\njump_unless 2", "error: [address 0] Attempt to index outside of the stack"},
        {"push 1\nload 0\npush 2\nadd\nstore 0", "3"},
        {"push 1\nload 0\npush 2\nsub\nstore 0", "-1"},
        {"push \"a\"\nload 0\npush 2\nadd\nstore 0", "error: Right operand must be a string"},
        {"push nil\nload 0\npush 2\nsub\nstore 0", "error: Both operands must be numbers"},
        {"push 1\npush 9\nload 1\npush 1\nadd\nstore 1", "1 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_pass(c.program), c.result) << c.program;
}

TEST(RunLoop, StepWithNeverFusesInstructions) {
    Interpreter interp = from_ir("push 1\nload 0\npush 2\nadd\nstore 0");
    ExecutionContext& root = internals(interp).root_context();
    // Only push, load and push run, leaving "1 1 2"; had step_with fused, add and store would also
    // have run and left "3".
    for (int i = 0; i < 3; ++i) ASSERT_EQ(*internals(interp).step_with(root), ExecutionState::Continue);
    EXPECT_EQ(stack_text(root), "1 1 2");
}

}  // namespace
