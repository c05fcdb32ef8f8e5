// A second C++ host, for what the greenhouse does not need: several programs on the same host
// objects, the trace hook, the strands, saving and restoring a run, limits, an interrupt from
// another thread, and errors. It prints what it sees and exits non-zero when the core does not behave
// as the guide says, so the continuous integration runs it as a check.
#include <vesk/vesk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Robot {
    double speed = 0;
    int moves = 0;
};

// `move N;` takes N passes. What is left of it is saved with the run and resumed from there.
class Move final : public vesk::CallableGenerator {
public:
    explicit Move(Robot& robot) : robot_(robot) {}
    vesk::Status check_syntax(std::vector<vesk::Arg> args) const override {
        if (args.size() != 1 || !args[0].is_value()) return vesk::fail(vesk::Error::foreign("usage: move PASSES;"));
        return {};
    }
    vesk::Result<std::unique_ptr<vesk::Callable>> generate(std::vector<vesk::Value> args) override {
        const std::optional<double> passes = args.at(0).as_number();
        if (!passes) return vesk::fail(vesk::Error::foreign("move takes a number, not " + args[0].to_string()));
        ++robot_.moves;
        return std::make_unique<Running>(static_cast<int>(*passes));
    }
    vesk::Result<std::unique_ptr<vesk::Callable>> resume(std::vector<vesk::Value>, vesk::Value saved) override {
        return std::make_unique<Running>(static_cast<int>(saved.as_number().value_or(0)));
    }

private:
    class Running final : public vesk::Callable {
    public:
        explicit Running(int passes) : left_(passes) {}
        vesk::Result<bool> call() override { return --left_ <= 0; }
        vesk::Status terminate() override { return {}; }
        vesk::Result<vesk::Value> save() override { return left_; }

    private:
        int left_;
    };
    Robot& robot_;
};

// `$speed`: a number.
class Speed final : public vesk::Prop {
public:
    explicit Speed(Robot& robot) : robot_(robot) {}
    vesk::Result<vesk::Value> get() const override { return robot_.speed; }
    vesk::Status set(vesk::Value value) override {
        const std::optional<double> n = value.as_number();
        if (!n) return vesk::fail(vesk::Error::foreign("the speed is a number, not " + value.to_string()));
        robot_.speed = *n;
        return {};
    }
    vesk::Result<bool> settable() const override { return true; }

private:
    Robot& robot_;
};

int failures = 0;
void expect(bool ok, const char* what) {
    std::printf("%s %s\n", ok ? "ok:  " : "FAIL:", what);
    if (!ok) ++failures;
}

// The trace hook's event holds views (name, values, error) into the interpreter: valid only
// during the call, so whatever outlives it is copied here.
vesk::Status trace(void* data, const vesk::TraceEvent& event) {
    if (event.kind == vesk::TraceKind::Start)
        static_cast<std::vector<std::string>*>(data)->push_back(std::string(event.name));
    return {};
}

}  // namespace

int main() {
    std::printf("vesk %s, headers %d.%d.%d\n", std::string(vesk::version()).c_str(), VESK_VERSION_MAJOR,
                VESK_VERSION_MINOR, VESK_VERSION_PATCH);
    Robot robot;
    auto move = std::make_shared<Move>(robot);
    auto speed = std::make_shared<Speed>(robot);

    // Several programs, one set of host objects: build_interpreter leaves the registrations on
    // the compiler, shared with every interpreter it builds.
    vesk::VeskCompiler compiler;
    if (!compiler.register_callable("move", move) || !compiler.register_property("speed", speed)) return 2;
    vesk::BuildResult patrol = compiler.build_interpreter("use $speed;\n$speed = 2;\nparallel {\n  move 3;\n  move 2;\n}\n");
    vesk::BuildResult park = compiler.build_interpreter("use $speed;\n$speed = 0;\nmove 1;\n");
    if (!patrol || !park) return 2;

    std::vector<std::string> started;
    patrol->set_trace(trace, &started, false);

    // One pass, then the strands as they stand between passes.
    if (!patrol->run()) return 2;
    const vesk::Result<std::vector<vesk::Strand>> strands = patrol->strands();
    expect(strands && strands->size() == 3, "a parallel block is its strand and two branches");
    for (const vesk::Strand& s : strands.value_or(std::vector<vesk::Strand>{})) {
        std::printf("  strand %llu: %s at line %u", static_cast<unsigned long long>(s.id),
                    std::string(vesk::strand_status_name(s.status)).c_str(), s.span.line);
        if (s.action) std::printf(", waiting on %s %s", s.action->c_str(), s.args.empty() ? "" : s.args[0].to_string().c_str());
        std::printf("\n");
    }
    expect(started == std::vector<std::string>{"move", "move"}, "the trace hook saw both moves start");

    // Saved between passes, restored elsewhere: the restored interpreter starts without host
    // objects, and the host registers them again before the first pass.
    const vesk::Result<std::string> saved = patrol->save();
    if (!saved) return 2;
    vesk::Result<vesk::Interpreter> restored = vesk::Interpreter::restore(*saved);
    if (!restored || !restored->register_callable("move", move) || !restored->register_property("speed", speed)) return 2;
    int passes = 0;
    for (vesk::Result<bool> more = true; more && *more; ++passes) more = restored->run();
    expect(passes == 3, "the restored run finished the moves where they stood");
    expect(robot.moves == 2, "resumed moves were not started again");

    // The second program, on the same objects.
    while (park->run().value_or(false)) {}
    expect(robot.speed == 0 && robot.moves == 3, "a second program ran against the same host objects");

    // Limits: a loop that never yields stops at its step budget, at an instruction that runs
    // again if the host goes on.
    vesk::BuildResult spin = compiler.build_interpreter("$i = 0;\nwhile true { $i += 1; }\n");
    if (!spin || !spin->set_limits({.steps = 100'000, .memory = std::nullopt})) return 2;
    const vesk::Result<bool> limited = spin->run();
    expect(!limited && limited.error().kind() == vesk::ErrorKind::StepLimit, "the step limit ended the pass");

    // An interrupt from another thread ends a pass that would never end by itself. The
    // interpreter stays on this thread; interrupt() is the one call another may make.
    vesk::BuildResult forever = compiler.build_interpreter("while true { }\n");
    if (!forever) return 2;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        forever->interrupt();
    });
    const vesk::Result<bool> interrupted = forever->run();
    stopper.join();
    expect(!interrupted && interrupted.error().kind() == vesk::ErrorKind::Interrupted, "interrupt() from a std::thread ended the pass");
    // Destroying an interpreter terminates nothing: stop() first, which also runs __end.
    expect(forever->stop().has_value(), "stop() after the interrupt");

    // Errors. A script that does not compile gives every error at once, each with its span; a
    // run-time error says where it happened and through which group calls.
    vesk::BuildResult broken = compiler.build_interpreter("move 1\n$speed = ;\n");
    expect(!broken && !broken.error().empty() && broken.error().front().span().line == 2, "compile errors carry their lines");
    vesk::BuildResult failing = compiler.build_interpreter("group turn $by { move $by; }\nturn \"left\";\n");
    if (!failing) return 2;
    const vesk::Result<bool> failed = failing->run();
    if (!failed) {
        const vesk::Error& e = failed.error();
        std::printf("  %s: %s\n    %s\n", std::string(vesk::kind_name(e.kind())).c_str(), e.to_string().c_str(), e.where().c_str());
    }
    expect(!failed && failed.error().kind() == vesk::ErrorKind::Foreign && failed.error().frames().size() == 1,
           "a host's error names the group call that led to it");
    // The failed call changed nothing: the strand stands on it, the next pass meets the same
    // error, and stop() ends the run.
    expect(!failing->run() && failing->stop().has_value(), "the error stays until the host stops the run");

    std::printf("%s\n", failures == 0 ? "mission done" : "mission FAILED");
    return failures == 0 ? 0 : 1;
}
