// Looking at a running script from C++: the strands between passes and the trace hook's events.
#include <gtest/gtest.h>

#include "compiler/internals.h"
#include "host_fakes.h"
#include "interpreter/internals.h"
#include "vesk/compiler.h"
#include "vesk/interpreter.h"

using namespace vesk;
using namespace vesk::testing;

namespace {

// Actions and properties are registered on vc, and build() compiles against them; every fake
// shares the fixture's one log.
class Inspect : public ::testing::Test {
protected:
    std::shared_ptr<Log> log = std::make_shared<Log>();
    VeskCompiler vc;

    // The action's callables finish on poll number polls; 0 means they never finish.
    void action(const std::string& name, int polls) {
        ASSERT_TRUE(vc.register_callable(name, std::make_unique<FakeGenerator>(log, name, CallableScript{polls})));
    }

    // Compiles without using up vc, then packages the code with vc's line table, so strands and
    // trace events can carry source lines.
    Interpreter build(std::string_view source) {
        auto code = vesk::compile_nonconsuming(vc, source);
        if (!code) {
            ADD_FAILURE() << code.error().front().to_string();
            // An interpreter from empty code lets the failing test go on to its other checks
            // instead of crashing.
            return InterpreterInternals::from_code({});
        }
        LineTable lines = vesk::take_lines(vc);
        auto interp = InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code), std::move(lines)));
        EXPECT_TRUE(interp.has_value());
        return std::move(*interp);
    }
};

// Joins the frame group names with "<" in the vector's order; a strand inside leaf called from
// lane shows leaf<lane.
std::string names(const std::vector<Frame>& frames) {
    std::string s;
    for (const auto& f : frames) s += (s.empty() ? "" : "<") + f.group;
    return s;
}

// One line per strand: id parent status mode line action(args) frames {variables}.
std::string show(const std::vector<Strand>& strands) {
    std::string out;
    for (const auto& s : strands) {
        // The parent shows as "-" when the strand has none, as the root does.
        out += std::to_string(s.id) + " " + (s.parent ? std::to_string(*s.parent) : "-") + " " +
               std::string(strand_status_name(s.status)) + " " + std::string(strand_mode_name(s.mode)) + " L" +
               std::to_string(s.span.line);
        // Only a strand that waits on an action shows it, with the values it was called with.
        if (s.action) out += " " + *s.action + "(" + join_values(s.args) + ")";
        out += " [" + names(s.frames) + "] {";
        // Each variable is followed by a space, which gives forms like {a=4 } and {} when there
        // are none.
        for (const auto& [name, value] : s.variables) out += name + "=" + value.to_string() + " ";
        out += "}\n";
    }
    return out;
}

// Every action needs 5 polls, so after one pass nothing has finished. Strand 4 waits with 8
// because leaf computes $k = 4 * 2 from lane's argument.
TEST_F(Inspect, StrandsOfNestedGroupsWithARaceInsideAParallel) {
    action("wait", 5);
    action("tick", 5);
    Interpreter interp = build(
        "group leaf $n {\n"
        "    $k = $n * 2;\n"
        "    wait $k;\n"
        "}\n"
        "group lane $a { race { leaf $a; tick; } }\n"
        "parallel { lane 4; tick; }\n");
    ASSERT_TRUE(interp.step());
    auto strands = interp.strands();
    ASSERT_TRUE(strands);
    EXPECT_EQ(show(*strands),
              "1 - joining parallel L6 [] {}\n"
              "2 1 joining race L5 [lane] {a=4 }\n"
              "3 1 waiting sequence L6 tick() [] {}\n"
              "4 2 waiting sequence L3 wait(8) [leaf<lane] {n=4 k=8 }\n"
              "5 2 waiting sequence L5 tick() [lane] {}\n");
}

// IR text has no line table, so the line is 0 and the value pushed onto the stack shows as the
// variable #0. After the second pass the script has returned and no strand is left.
TEST_F(Inspect, StrandsFromIrTextAndAfterTheEnd) {
    auto interp = Interpreter::from_ir("push 4\nyield\n");
    ASSERT_TRUE(interp);
    ASSERT_TRUE(interp->step());
    EXPECT_EQ(show(*interp->strands()), "1 - yielded sequence L0 [] {#0=4 }\n");
    ASSERT_TRUE(interp->step());
    EXPECT_TRUE(interp->strands()->empty());
}

// With the default fail_at of -1 no event fails, because event indices start at 0.
struct Recording {
    std::vector<std::string> events;
    const Interpreter* interp = nullptr;
    int fail_at = -1;  // the event that fails, counting from 0
};

// The strand is described through the interpreter's currently traced context at the event's
// address. The text is the event kind, the strand id and the line, then the name and values when
// the event names an action, the mode for a branch, and the error after "!".
Status record(void* data, const TraceEvent& e) {
    auto* r = static_cast<Recording*>(data);
    const Strand s = internals(*r->interp).describe(*internals(*r->interp).tracing(), e.address);
    std::string text = std::string(trace_kind_name(e.kind)) + " " + std::to_string(s.id) + " L" +
                       std::to_string(s.span.line);
    if (!e.name.empty()) text += " " + std::string(e.name) + "(" + join_values({e.values.begin(), e.values.end()}) + ")";
    if (e.kind == TraceKind::Branch) text += " " + std::string(strand_mode_name(s.mode));
    if (e.error) text += " !" + e.error->to_string();
    r->events.push_back(text);
    // Compares against the index of the event just recorded, so fail_at 1 fails on the second
    // event.
    if (static_cast<int>(r->events.size()) - 1 == r->fail_at) return fail(Error::foreign("hook says no"));
    return {};
}

// A "|" marks the end of each pass. tick finishes on its first poll, so the race ends wait, which
// needs 2, before wait finishes, and that shows as a terminate event.
TEST_F(Inspect, TraceEventsInOrder) {
    action("wait", 2);
    action("tick", 1);
    Interpreter interp = build("group two { race { wait 1; tick; } }\nparallel { two; tick; }\nyield;\n");
    Recording r{{}, &interp};
    interp.set_trace(record, &r, false);
    while (true) {
        auto s = interp.step();
        ASSERT_TRUE(s);
        if (*s == InterpreterState::Stop) break;
        r.events.push_back("|");
    }
    std::string all;
    for (const auto& e : r.events) all += e + "\n";
    EXPECT_EQ(all,
              "branch 1 L2 parallel\n"
              "branch 2 L1 race\n"
              "start 3 L2 tick()\n"
              "finish 3 L2 tick()\n"
              "end 3 L2\n"
              "start 4 L1 wait(1)\n"
              "start 5 L1 tick()\n"
              "finish 5 L1 tick()\n"
              "end 5 L1\n"
              "terminate 4 L1 wait(1)\n"
              "end 4 L1\n"
              "|\n"
              "join 2 L1\n"
              "end 2 L1\n"
              "|\n"
              "join 1 L2\n"
              "yield 1 L3\n"
              "|\n"
              "end 1 L3\n");
}

TEST_F(Inspect, AFailingHookEndsThePassAndLinesAreTracedOnlyWhenAsked) {
    action("tick", 1);
    Interpreter interp = build("tick;\n$a = 1;\nyield;\n");
    Recording r{{}, &interp, 1};
    interp.set_trace(record, &r, true);
    auto s = interp.step();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "hook says no");
    EXPECT_EQ(s.error().span().line, 1u);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "line 1 L1");
    EXPECT_EQ(r.events[1], "start 1 L1 tick()");
}

// A generator whose generate() fails until it is told otherwise.
class Refusing final : public CallableGenerator {
public:
    // Every call fails, so each pass that reaches grip asks again and fails again.
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return fail(Error::foreign("no grip")); }
    Status check_syntax(std::vector<Arg>) const override { return {}; }
};

// Every error that ends a pass is told as "fail" once per pass, for the strand that met it, with
// the place the pass's error has; the action is named only when the failure is its own.
TEST_F(Inspect, EveryErrorThatEndsAPassIsTracedAsAFail) {
    // Each case runs two passes, so it shows both the failing pass and what the next pass does
    // after it.
    const struct {
        const char* name;
        const char* source;
        Limits limits;
        bool interrupt;  // asked before the pass
        std::vector<std::string> first, second;  // the events of two passes
    } cases[] = {
        {"script", "$a = 1;\n$b = $a * \"x\";\n", {}, false,
         {"fail 1 L2 !Both operands must be numbers"}, {"fail 1 L2 !Both operands must be numbers"}},
        {"generate", "$a = 5;\ngrip $a;\n", {}, false, {"fail 1 L2 grip(5) !no grip"}, {"fail 1 L2 grip(5) !no grip"}},
        {"call", "jam 2;\nyield;\n", {}, false, {"start 1 L1 jam(2)", "fail 1 L1 jam(2) !call failed: jam"},
         {"yield 1 L2"}},
        {"terminate", "race {\n    stuck;\n    quick;\n}\n", {}, false,
         {"branch 1 L1 race", "start 2 L2 stuck()", "start 3 L3 quick()", "finish 3 L3 quick()", "end 3 L3",
          "fail 2 L2 stuck() !terminate failed: stuck"},
         {"end 2 L2", "join 1 L1", "end 1 L1"}},
        {"step limit", "$i = 0;\nwhile true {\n    $i += 1;\n}\n", {50, std::nullopt}, false,
         {"fail 1 L3 ![address 8] Step limit of 50 instructions reached"},
         {"fail 1 L2 ![address 9] Step limit of 50 instructions reached"}},
        {"interrupted poll", "dozy;\n", {}, false, {"start 1 L1 dozy()", "fail 1 L1 !interrupted: dozy"},
         {"fail 1 L1 !interrupted: dozy"}},
        {"interrupt", "$a = 1;\n", {}, true, {"fail 1 L0 ![address 0] Interrupted by the host"}, {"end 1 L1"}},
    };
    // A fresh compiler for each case keeps earlier registrations out; the log still accumulates
    // across all cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vc = VeskCompiler{};
        action("quick", 1);
        ASSERT_TRUE(vc.register_callable("grip", std::make_unique<Refusing>()));
        // jam finishes on its first poll, but fail_call makes that poll fail.
        ASSERT_TRUE(vc.register_callable("jam", std::make_unique<FakeGenerator>(log, "jam", CallableScript{1, true})));
        ASSERT_TRUE(vc.register_callable(
            "stuck", std::make_unique<FakeGenerator>(log, "stuck", CallableScript{0, false, true})));
        // stuck never finishes, and its terminate fails when quick wins the race.
        ASSERT_TRUE(vc.register_callable(
            "dozy", std::make_unique<FakeGenerator>(log, "dozy", CallableScript{0, false, false, 5})));
        // dozy never finishes, and its first 5 polls report an interruption, so both passes fail
        // on a poll.
        Interpreter interp = build(c.source);
        Recording r{{}, &interp};
        interp.set_trace(record, &r, false);
        ASSERT_TRUE(interp.set_limits(c.limits));
        // The interrupt is pending before the first pass starts, so that pass fails at address 0,
        // before the first line.
        if (c.interrupt) interp.interrupt();
        (void)interp.step();
        EXPECT_EQ(r.events, c.first);
        r.events.clear();
        (void)interp.step();
        EXPECT_EQ(r.events, c.second);
    }
}

// The wait action never finishes, so after the first pass the strand is still waiting. A limit of
// 0, set only then, makes the second pass fail before it can poll, and the fail event names no
// action.
TEST_F(Inspect, AStepLimitOnAWaitingStrandIsTracedWithoutEndingTheAction) {
    action("wait", 0);
    Interpreter interp = build("wait;\n");
    Recording r{{}, &interp};
    interp.set_trace(record, &r, false);
    ASSERT_TRUE(interp.step());
    ASSERT_TRUE(interp.set_limits({0, std::nullopt}));
    auto s = interp.step();
    ASSERT_FALSE(s);
    EXPECT_EQ(r.events, (std::vector<std::string>{"start 1 L1 wait()", "fail 1 L1 ![address 1] Step limit of 0 instructions reached"}));
    // The strand still waits on its action: the event names none.
    EXPECT_EQ(internals(interp).describe(internals(interp).root_context()).action, "wait");
}

// With fail_at 0 the hook fails on its first event, the fail for the negation. The pass then ends
// with the hook's error, and the hook is not called a second time with that error.
TEST_F(Inspect, AHookThatRaisesOnAFailIsNotToldItsOwnError) {
    Interpreter interp = build("$a = -\"x\";\n");
    Recording r{{}, &interp, 0};
    interp.set_trace(record, &r, false);
    auto s = interp.step();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "hook says no");  // the hook's error goes on, placed where it was
    EXPECT_EQ(s.error().span().line, 1u);
    EXPECT_EQ(r.events, (std::vector<std::string>{"fail 1 L1 !Only numbers can be negated"}));
}

// A hook that lists every strand at each line, as a debugger stopped there shows them.
struct Lister {
    const Interpreter* interp = nullptr;
    std::vector<std::string> lists;
};

// Ignores every event but Line and calls strands() from inside the hook. If that call fails, the
// hook returns the error and the pass ends.
Status list_strands(void* data, const TraceEvent& e) {
    auto* l = static_cast<Lister*>(data);
    if (e.kind != TraceKind::Line) return {};
    auto strands = l->interp->strands();
    if (!strands) return fail(std::move(strands.error()));
    std::string text = std::to_string(e.strand) + " at " + std::to_string(e.line) + ":";
    for (const auto& s : *strands) {
        text += " " + std::to_string(s.id) + "@" + std::to_string(s.span.line);
        for (const auto& [name, value] : s.variables) text += " " + name + "=" + value.to_string();
    }
    l->lists.push_back(text);
    return {};
}

TEST_F(Inspect, TheTraceHookSeesEveryStrandWhereItStands) {
    Interpreter interp = build("group g $x {\n    $y = $x;\n    yield;\n}\nparallel { g 1; g 2; }\n");
    Lister l{&interp, {}};
    interp.set_trace(list_strands, &l, true);
    ASSERT_TRUE(interp.step());
    // The branch that has not had its turn yet stands at its start; the traced one at its line.
    EXPECT_EQ(l.lists, (std::vector<std::string>{
                           "1 at 5: 1@5",
                           "2 at 1: 1@5 2@1 x=1 3@1 x=2",
                           "2 at 2: 1@5 2@2 x=1 3@1 x=2",
                           "2 at 3: 1@5 2@3 x=1 y=1 3@1 x=2",
                           "3 at 1: 1@5 2@3 x=1 y=1 3@1 x=2",
                           "3 at 2: 1@5 2@3 x=1 y=1 3@2 x=2",
                           "3 at 3: 1@5 2@3 x=1 y=1 3@3 x=2 y=2",
                       }));
}

// A property that asks for the strands while the pass that reads it runs.
class Peek final : public Prop {
public:
    // Holds a reference to the test's pointer, so the pointer can be set after the interpreter is
    // built.
    explicit Peek(const Interpreter*& interp) : interp_(interp) {}
    Result<Value> get() const override {
        auto s = interp_->strands();
        return Value(s ? std::string("listed") : std::string(kind_name(s.error().kind())) + ": " + s.error().to_string());
    }
    Status set(Value) override { return {}; }
    Result<bool> settable() const override { return false; }

private:
    const Interpreter*& interp_;
};

// Peek's get runs inside the pass, so strands() is refused. The refusal text becomes the value
// written to out, where the log catches it.
TEST_F(Inspect, StrandsAreRefusedDuringAPass) {
    const Interpreter* self = nullptr;
    ASSERT_TRUE(vc.register_property("peek", std::make_unique<Peek>(self)));
    ASSERT_TRUE(vc.register_property("out", std::make_unique<FakeProp>(log, "out", Value())));
    Interpreter interp = build("use $peek;\n$out = $peek;\n");
    self = &interp;
    ASSERT_TRUE(interp.step());
    EXPECT_EQ(log->back(), "set out=\"InterpreterActive: strands() is not available during a pass\"");
}

}  // namespace
