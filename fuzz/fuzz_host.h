// Host objects for the fuzz targets: they accept every call and keep no log, so that a run costs
// only what the core itself does. What they do wrong, when asked to, is chosen by a few bits of
// the input, so the fuzzer can steer the core through the host's failure paths too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vesk/host.h"
#include "vesk/interpreter.h"

namespace vesk::fuzz {

// How the fake host misbehaves, decoded from one control byte.
struct Behaviour {
    int polls_to_finish = 1;      // 1..4
    bool fail_generate = false;
    bool generate_null = false;   // a generator that returns no callable at all
    bool fail_call = false;
    bool fail_terminate = false;
    bool fail_get = false;
    bool fail_set = false;

    static Behaviour from(std::uint8_t bits) {
        Behaviour b;
        b.polls_to_finish = 1 + (bits & 3);
        // Each failure is rare enough that most runs get past it.
        b.fail_generate = (bits & 0x1c) == 0x04;
        b.generate_null = (bits & 0x1c) == 0x08;
        b.fail_call = (bits & 0x1c) == 0x0c;
        b.fail_terminate = (bits & 0x1c) == 0x10;
        b.fail_get = (bits & 0xe0) == 0x20;
        b.fail_set = (bits & 0xe0) == 0x40;
        return b;
    }
};

class FuzzCallable final : public Callable {
public:
    explicit FuzzCallable(const Behaviour& b) : b_(b) {}
    Result<bool> call() override {
        if (b_.fail_call && polls_ == 1) return fail(Error::foreign("call failed"));
        return ++polls_ >= b_.polls_to_finish;
    }
    Status terminate() override {
        if (b_.fail_terminate) return fail(Error::foreign("terminate failed"));
        return {};
    }

private:
    Behaviour b_;
    int polls_ = 0;
};

class FuzzGenerator final : public CallableGenerator {
public:
    explicit FuzzGenerator(Behaviour b) : b_(b) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override {
        if (b_.fail_generate) return fail(Error::foreign("generate failed"));
        if (b_.generate_null) return std::unique_ptr<Callable>();
        return std::make_unique<FuzzCallable>(b_);
    }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    Behaviour b_;
};

class FuzzProp final : public Prop {
public:
    FuzzProp(Behaviour b, bool settable) : b_(b), settable_(settable) {}
    Result<Value> get() const override {
        if (b_.fail_get) return fail(Error::foreign("get failed"));
        return value_;
    }
    Status set(Value v) override {
        if (b_.fail_set) return fail(Error::foreign("set failed"));
        value_ = std::move(v);
        return {};
    }
    Result<bool> settable() const override { return settable_; }

private:
    Behaviour b_;
    bool settable_;
    Value value_ = Value(1.0);
};

// Registers, on a compiler about to compile `source`, an accepting host object for the names the
// text seems to use: a callable for every bare word that no `group` defines, a property for
// every `$name` that follows `use`. Scripts written for other hosts (the examples) then compile,
// and the fuzzer's mutations keep reaching the code generator. Names that do not need a host
// object (keywords, parameter words) cost only a registration.
template <class Registry>
void register_names_of(Registry& registry, std::string_view source) {
    const auto is_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    const auto is_part = [&](char c) { return is_start(c) || (c >= '0' && c <= '9'); };
    std::vector<std::string_view> words;  // with a leading '$' for variables
    for (std::size_t i = 0; i < source.size() && words.size() < 256;) {
        const bool dollar = source[i] == '$';
        const std::size_t start = dollar ? i + 1 : i;
        if (start < source.size() && is_start(source[start]) && (i == 0 || !is_part(source[i - 1]))) {
            std::size_t end = start;
            while (end < source.size() && is_part(source[end])) ++end;
            words.push_back(source.substr(i, end - i));
            i = end;
        } else {
            ++i;
        }
    }
    std::unordered_set<std::string_view> groups, used, done;
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if (words[k] == "group") groups.insert(words[k + 1]);
        if (words[k] == "use" && words[k + 1].starts_with('$')) used.insert(words[k + 1].substr(1));
    }
    int registered = 0;
    for (std::string_view w : words) {
        if (registered == 32 || !done.insert(w).second) continue;
        if (w.starts_with('$')) continue;
        if (!groups.contains(w)) {
            (void)registry.register_callable(std::string(w), std::make_unique<FuzzGenerator>(Behaviour{}));
            ++registered;
        }
    }
    for (std::string_view p : used)
        (void)registry.register_property(std::string(p), std::make_unique<FuzzProp>(Behaviour{}, true));
}

// A host's interrupt hook with a budget: a pass (or an end sequence) that jumps back more than
// the budget allows is cut short, as a host would on Ctrl-C. Re-armed before each host operation.
struct Budget {
    std::uint32_t left = 0;
    bool fired = false;
    void arm(Interpreter& interp, std::uint32_t checks) {
        left = checks;
        fired = false;
        interp.set_interrupt_check(
            [](void* data) -> Status {
                auto* self = static_cast<Budget*>(data);
                if (self->left == 0) {
                    self->fired = true;
                    return fail(Error::foreign("interrupted"));
                }
                --self->left;
                return {};
            },
            this);
    }
};

// The action and property names the tests and examples use, accepting everything, so that seeds
// compile; then every other name the source mentions.
template <class Registry>
void register_seed_names(Registry& registry, std::string_view source) {
    for (const char* name : {"move", "wait", "say", "park", "beep"})
        (void)registry.register_callable(name, std::make_unique<FuzzGenerator>(Behaviour{}));
    for (const char* name : {"speed", "out", "x"})
        (void)registry.register_property(name, std::make_unique<FuzzProp>(Behaviour{}, true));
    register_names_of(registry, source);
}

}  // namespace vesk::fuzz
