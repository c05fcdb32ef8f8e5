// A host in a few lines: registers two native actions and a property on an interpreter built
// from IR text, then runs it pass by pass and prints what each pass did.
#include <cstdio>
#include <memory>
#include <string>

#include "vesk/vesk.h"

namespace {

using namespace vesk;

// The program: a race between driving (a group that moves twice) and a timer, then the speed is
// set to 0. "__end" runs once the program is over.
constexpr const char* kProgram = R"(push 3
call_race "drive" 0 "#wait" 1
push 0
set "speed"
return
drive:
push 10
call "move" 1
push 20
call "move" 1
return
#wait:
load 0
call "wait" 1
return
__end:
push "parked"
call "say" 1
return
)";

// An action that takes `passes` polls to finish and says so as it goes.
class Action final : public Callable {
public:
    Action(std::string label, int passes) : label_(std::move(label)), left_(passes) {}
    Result<bool> call() override {
        --left_;
        std::printf("    %s: %s\n", label_.c_str(), left_ <= 0 ? "finished" : "running");
        return left_ <= 0;
    }
    Status terminate() override {
        std::printf("    %s: terminated\n", label_.c_str());
        return {};
    }

private:
    std::string label_;
    int left_;
};

class ActionKind final : public CallableGenerator {
public:
    explicit ActionKind(std::string name) : name_(std::move(name)) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) override {
        const std::string label = name_ + "(" + (args.empty() ? "" : args[0].to_string()) + ")";
        std::printf("    %s: started\n", label.c_str());
        // `wait n` lasts n passes; a move lasts two.
        const int passes = name_ == "wait" && !args.empty() && args[0].is_number()
                               ? static_cast<int>(args[0].number()) : name_ == "say" ? 1 : 2;
        return std::make_unique<Action>(label, passes);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    std::string name_;
};

class Speed final : public Prop {
public:
    Result<Value> get() const override { return value_; }
    Status set(Value v) override {
        std::printf("    speed := %s\n", v.to_string().c_str());
        value_ = std::move(v);
        return {};
    }
    Result<bool> settable() const override { return true; }

private:
    Value value_{0.0};
};

int run() {
    auto interp = Interpreter::from_ir(kProgram);
    if (!interp) return std::printf("%s\n", interp.error().to_string().c_str()), 1;
    for (const char* name : {"move", "wait", "say"})
        if (auto s = interp->register_callable(name, std::make_unique<ActionKind>(name)); !s)
            return std::printf("%s\n", s.error().to_string().c_str()), 1;
    if (auto s = interp->register_property("speed", std::make_unique<Speed>()); !s)
        return std::printf("%s\n", s.error().to_string().c_str()), 1;

    std::printf("IR program:\n%s\n", kProgram);
    for (int pass = 1;; ++pass) {
        std::printf("pass %d\n", pass);
        auto outcome = interp->step();
        if (!outcome) return std::printf("  error: %s\n", outcome.error().to_string().c_str()), 1;
        if (*outcome == InterpreterState::Stop) {
            std::printf("  program over\n");
            return 0;
        }
    }
}

}  // namespace

int main() { return run(); }
