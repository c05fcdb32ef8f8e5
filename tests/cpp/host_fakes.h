// Fake host objects that record what the core asked of them, in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/host.h"

namespace vesk::testing {

using Log = std::vector<std::string>;

// Puts a comma between values and none before the first, so an empty vector gives an empty string;
// the values "B1" and 20 give "B1",20, with the string's quotes kept from its to_string.
inline std::string join_values(const std::vector<Value>& args) {
    std::string s;
    for (const auto& v : args) s += (s.empty() ? "" : ",") + v.to_string();
    return s;
}

// Each callable a FakeGenerator makes gets its own copy of this script, so each one counts its own
// polls from zero.
struct CallableScript {
    int polls_to_finish = 1;  // 1: the first poll finishes; 0: never finishes
    bool fail_call = false;
    bool fail_terminate = false;
    // For example, 5 makes polls 1 to 5 fail with an interruption error.
    int interrupted_polls = 0;  // the first polls report that the host was interrupted
};

class FakeCallable final : public Callable {
public:
    FakeCallable(std::shared_ptr<Log> log, std::string name, CallableScript script)
        : log_(std::move(log)), name_(std::move(name)), script_(script) {}
    // Logging the drop lets a test see when the core releases an action, after it finishes or is
    // terminated.
    ~FakeCallable() override { log_->push_back("drop " + name_); }
    // Every poll is logged before any check. The checks run in order: fail_call fails every poll;
    // otherwise polls up to interrupted_polls report interruption; after that the action finishes
    // once polls_ reaches polls_to_finish. With polls_to_finish 2, poll 1 returns false and poll 2
    // returns true.
    Result<bool> call() override {
        ++polls_;
        log_->push_back("poll " + name_);
        if (script_.fail_call) return fail(Error::foreign("call failed: " + name_));
        if (polls_ <= script_.interrupted_polls) return fail(Error::interruption("interrupted: " + name_));
        return script_.polls_to_finish != 0 && polls_ >= script_.polls_to_finish;
    }
    // The request is logged even when the script makes it fail.
    Status terminate() override {
        log_->push_back("terminate " + name_);
        if (script_.fail_terminate) return fail(Error::foreign("terminate failed: " + name_));
        return {};
    }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
    CallableScript script_;
    int polls_ = 0;
};

class FakeGenerator final : public CallableGenerator {
public:
    FakeGenerator(std::shared_ptr<Log> log, std::string name, CallableScript script = {})
        : log_(std::move(log)), name_(std::move(name)), script_(script) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value> args) override {
        log_->push_back("generate " + name_ + "(" + join_values(args) + ")");
        return std::make_unique<FakeCallable>(log_, name_, script_);
    }
    // Logs the arguments in the same comma form as generate and accepts any of them.
    Status check_syntax(std::vector<Arg> args) const override {
        std::string s;
        for (const auto& a : args) s += (s.empty() ? "" : ",") + a.to_string();
        log_->push_back("check " + name_ + "(" + s + ")");
        return {};
    }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
    CallableScript script_;
};

class FakeProp final : public Prop {
public:
    FakeProp(std::shared_ptr<Log> log, std::string name, Value initial, bool settable = true)
        : log_(std::move(log)), name_(std::move(name)), value_(std::move(initial)), settable_(settable) {}
    Result<Value> get() const override {
        log_->push_back("get " + name_);
        return value_;
    }
    // Stores the value whatever settable_ says; settable_ is only what settable() reports.
    Status set(Value v) override {
        log_->push_back("set " + name_ + "=" + v.to_string());
        value_ = std::move(v);
        return {};
    }
    Result<bool> settable() const override { return settable_; }

private:
    std::shared_ptr<Log> log_;
    std::string name_;
    Value value_;
    bool settable_;
};

}  // namespace vesk::testing
