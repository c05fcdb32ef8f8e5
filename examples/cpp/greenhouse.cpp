// A C++ host: a greenhouse whose heater, watering and vent are native actions written in C++,
// driven by a Vesk script compiled from source. Each pass of the interpreter is one tick of the
// host's clock; between two ticks the host sleeps, and that is where the machine's time passes.
//
//   vesk_greenhouse [--rate HZ] [--stop-after PASSES] [SCRIPT]
//
// Without SCRIPT it runs the script below. A script that does not compile prints every error
// and exits with 1; a run error exits with 2.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <vesk/vesk.h>

namespace {

constexpr const char* kScript = R"(# Warm the greenhouse while watering it, then air it for three ticks at most.
use $temperature;
use $target;

group warm to $degrees {
    while $temperature < $degrees {
        heat 1;
    }
}

parallel {
    warm to 21;
    water 3;
}
say "warm at" $temperature;

open vent;
race {
    air 10;    # would take ten ticks...
    wait 3;    # ...but the wait wins, and the airing is cut short
}
$target = 18;

group __end {
    shut vent;
    say "parked, target" $target;
}
)";

// The machine the actions drive. The host owns it; actions and properties refer to it.
struct Greenhouse {
    double temperature = 18;
    double target = 21;
    bool vent_open = false;
    int tick = 0;
};

// --- Properties ------------------------------------------------------------------------------

// `$temperature`: read only.
class Temperature final : public vesk::Prop {
public:
    explicit Temperature(Greenhouse& house) : house_(house) {}
    vesk::Result<vesk::Value> get() const override { return house_.temperature; }
    vesk::Status set(vesk::Value) override { return vesk::fail(vesk::Error::foreign("the temperature is read only")); }
    vesk::Result<bool> settable() const override { return false; }

private:
    Greenhouse& house_;
};

// `$target`: settable, a number.
class Target final : public vesk::Prop {
public:
    explicit Target(Greenhouse& house) : house_(house) {}
    vesk::Result<vesk::Value> get() const override { return house_.target; }
    vesk::Status set(vesk::Value value) override {
        if (!value.is_number()) return vesk::fail(vesk::Error::foreign("the target is a number, not " + value.to_string()));
        house_.target = value.number();
        std::printf("  tick %d: target set to %s\n", house_.tick, value.to_string().c_str());
        return {};
    }
    vesk::Result<bool> settable() const override { return true; }

private:
    Greenhouse& house_;
};

// --- Actions ---------------------------------------------------------------------------------

// One running action that lasts a number of ticks, doing `each_tick` in every one.
class Timed final : public vesk::Callable {
public:
    Timed(Greenhouse& house, std::string label, int ticks, void (*each_tick)(Greenhouse&))
        : house_(house), label_(std::move(label)), left_(ticks), each_tick_(each_tick) {}

    vesk::Result<bool> call() override {
        if (each_tick_) each_tick_(house_);
        const bool done = --left_ <= 0;
        if (done) std::printf("  tick %d: %s finished\n", house_.tick, label_.c_str());
        return done;
    }
    vesk::Status terminate() override {
        std::printf("  tick %d: %s cut short\n", house_.tick, label_.c_str());
        return {};
    }

private:
    Greenhouse& house_;
    std::string label_;
    int left_;
    void (*each_tick_)(Greenhouse&);
};

// An action done at its first poll.
class Done final : public vesk::Callable {
public:
    vesk::Result<bool> call() override { return true; }
    vesk::Status terminate() override { return {}; }
};

// The generator behind the actions that take one number of ticks: `heat N;` (one degree a tick),
// `water N;` (one litre a tick), `air N;` (cools half a degree a tick) and `wait N;`.
class TimedAction final : public vesk::CallableGenerator {
public:
    TimedAction(Greenhouse& house, std::string name, void (*each_tick)(Greenhouse&))
        : house_(house), name_(std::move(name)), each_tick_(each_tick) {}

    vesk::Status check_syntax(std::vector<vesk::Arg> args) const override {
        if (args.size() != 1 || !args[0].is_value())
            return vesk::fail(vesk::Error::foreign("usage: " + name_ + " TICKS;"));
        return {};
    }
    vesk::Result<std::unique_ptr<vesk::Callable>> generate(std::vector<vesk::Value> args) override {
        if (args.size() != 1 || !args[0].is_number())
            return vesk::fail(vesk::Error::foreign(name_ + " takes a number of ticks"));
        const std::string label = name_ + " " + args[0].to_string();
        std::printf("  tick %d: %s started\n", house_.tick, label.c_str());
        return std::make_unique<Timed>(house_, label, static_cast<int>(args[0].number()), each_tick_);
    }

private:
    Greenhouse& house_;
    std::string name_;
    void (*each_tick_)(Greenhouse&);
};

// `open vent;` and `shut vent;`: two actions whose word is checked when the script is compiled
// (words never reach `generate`); done at once.
class Vent final : public vesk::CallableGenerator {
public:
    Vent(Greenhouse& house, bool open) : house_(house), open_(open) {}

    vesk::Status check_syntax(std::vector<vesk::Arg> args) const override {
        if (args.size() != 1 || !args[0].matches_word("vent"))
            return vesk::fail(vesk::Error::foreign(std::string("usage: ") + (open_ ? "open" : "shut") + " vent;"));
        return {};
    }
    vesk::Result<std::unique_ptr<vesk::Callable>> generate(std::vector<vesk::Value>) override {
        house_.vent_open = open_;
        std::printf("  tick %d: vent %s\n", house_.tick, open_ ? "open" : "shut");
        return std::make_unique<Done>();
    }

private:
    Greenhouse& house_;
    bool open_;
};

// `say VALUE...;`: prints its values; done at once.
class Say final : public vesk::CallableGenerator {
public:
    explicit Say(Greenhouse& house) : house_(house) {}
    vesk::Status check_syntax(std::vector<vesk::Arg>) const override { return {}; }
    vesk::Result<std::unique_ptr<vesk::Callable>> generate(std::vector<vesk::Value> args) override {
        std::printf("  tick %d: say", house_.tick);
        for (const vesk::Value& v : args) std::printf(" %s", v.is_string() ? v.string().c_str() : v.to_string().c_str());
        std::printf("\n");
        return std::make_unique<Done>();
    }

private:
    Greenhouse& house_;
};

// Registers the greenhouse's actions and properties on a compiler (or, with the same calls, on
// an interpreter built from IR text).
template <class Registrar>
vesk::Status register_greenhouse(Registrar& target, Greenhouse& house) {
    struct Entry {
        const char* name;
        void (*each_tick)(Greenhouse&);
    };
    const Entry timed[] = {
        {"heat", [](Greenhouse& h) { h.temperature += 1; }},
        {"water", nullptr},
        {"air", [](Greenhouse& h) { h.temperature -= 0.5; }},
        {"wait", nullptr},
    };
    for (const Entry& e : timed)
        if (auto s = target.register_callable(e.name, std::make_unique<TimedAction>(house, e.name, e.each_tick)); !s) return s;
    if (auto s = target.register_callable("open", std::make_unique<Vent>(house, true)); !s) return s;
    if (auto s = target.register_callable("shut", std::make_unique<Vent>(house, false)); !s) return s;
    if (auto s = target.register_callable("say", std::make_unique<Say>(house)); !s) return s;
    if (auto s = target.register_property("temperature", std::make_unique<Temperature>(house)); !s) return s;
    return target.register_property("target", std::make_unique<Target>(house));
}

// An error's text form, and on the next line where it was found when that is known: the line and
// column of a script's error, the group calls that led to a run-time error.
void print_error(const vesk::Error& e) {
    std::printf("%s\n", e.to_string().c_str());
    if (const std::string where = e.where(); !where.empty()) std::printf("    %s\n", where.c_str());
}

struct Options {
    double rate = 20;       // ticks a second; 0: no pauses
    int stop_after = 0;     // stop the run after this many ticks; 0: let it end by itself
    std::string script = kScript;
};

int usage() {
    std::fprintf(stderr, "usage: vesk_greenhouse [--rate HZ] [--stop-after TICKS] [SCRIPT]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            options.rate = std::atof(argv[++i]);
        } else if (arg == "--stop-after" && i + 1 < argc) {
            options.stop_after = std::atoi(argv[++i]);
        } else if (!arg.starts_with("-") && i + 1 == argc) {
            std::ifstream file(arg);
            if (!file) return std::fprintf(stderr, "cannot read %s\n", arg.c_str()), 66;
            options.script.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } else {
            return usage();
        }
    }

    // Register, compile, turn the compiler into an interpreter: the moves of a Python host.
    Greenhouse house;
    vesk::VeskCompiler compiler;
    if (auto s = register_greenhouse(compiler, house); !s) return print_error(s.error()), 2;
    // One call from source to a running interpreter. The line table goes along, so that a
    // run-time error can say where in the script it happened; the host objects move with it.
    vesk::BuildResult built = compiler.into_interpreter(options.script);
    if (!built) {
        // Every error of the script, in the order found.
        for (const vesk::Error& e : built.error()) print_error(e);
        return 1;
    }
    vesk::Interpreter interpreter = std::move(*built);

    // One pass a tick. `run()` is true while the program has more to do; `stop()` terminates the
    // actions in progress and runs `__end`.
    const auto period = std::chrono::duration<double>(options.rate > 0 ? 1 / options.rate : 0);
    auto next = std::chrono::steady_clock::now();
    for (house.tick = 1;; ++house.tick) {
        if (options.stop_after > 0 && house.tick > options.stop_after) {
            std::printf("stopping after %d ticks\n", options.stop_after);
            if (auto s = interpreter.stop(); !s) return print_error(s.error()), 2;
            break;
        }
        vesk::Result<bool> more = interpreter.run();
        if (!more) {
            print_error(more.error());
            (void)interpreter.stop();  // so that __end still runs
            return 2;
        }
        if (!*more) break;
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        std::this_thread::sleep_until(next);  // the machine's time passes here, between two passes
    }
    std::printf("done after %d ticks: %.1f degrees, vent %s\n", house.tick, house.temperature,
                house.vent_open ? "open" : "shut");
    return 0;
}
