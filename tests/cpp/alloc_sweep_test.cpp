// Running out of memory anywhere. The global allocator of this binary can be told to fail its
// N-th allocation (once, or that one and every later one); a whole session (a compile, passes
// with groups, parallel branches and races, a stop, a reset and another run) is repeated for
// every N up to the number of allocations the session makes. Each time, the failure must come
// back as an OutOfMemory error (never a crash or an escaping exception), the compiler and the
// interpreter must still stop, reset and run once memory is back, and nothing may leak.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "compiler/internals.h"
#include "interpreter/internals.h"
#include "common/errors.h"
#include "thread_caches.h"
#include "vesk/interpreter.h"
#include "vesk/compiler.h"

namespace {

// The allocator's controls. Counting and failing happen only while `armed`; `live_blocks`
// counts every block, so that a session that leaks shows up as a count that does not return.
struct Faults {
    bool armed = false;
    bool persistent = false;  // once the N-th has failed, so does every later one
    long fail_at = 0;         // 1-based; 0: none fails
    long count = 0;           // allocations made while armed
    long failed = 0;          // allocations refused
    long live_blocks = 0;
};
Faults faults;

void* replaced_new(std::size_t n, std::size_t align) {
    if (faults.armed) {
        ++faults.count;
        if (faults.fail_at != 0 &&
            (faults.count == faults.fail_at || (faults.persistent && faults.count > faults.fail_at))) {
            ++faults.failed;
            throw std::bad_alloc();
        }
    }
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    ++faults.live_blocks;
    return p;
}

void replaced_delete(void* p) noexcept {
    if (!p) return;
    --faults.live_blocks;
    std::free(p);
}

}  // namespace

#include "replaced_allocator.h"

using namespace vesk;

namespace {

// A native action finishing after `polls` polls (0: never); it allocates as a C++ host would,
// so its own allocations fail too.
class Action final : public Callable {
public:
    explicit Action(int polls) : left_(polls) {}
    Result<bool> call() override { return left_ != 0 && --left_ == 0; }
    Status terminate() override { return {}; }

private:
    int left_;
};

class Actions final : public CallableGenerator {
public:
    explicit Actions(int polls) : polls_(polls) {}
    Result<std::unique_ptr<Callable>> generate(std::vector<Value>) override { return std::make_unique<Action>(polls_); }
    Status check_syntax(std::vector<Arg>) const override { return {}; }

private:
    int polls_;
};

class Cell final : public Prop {
public:
    Result<Value> get() const override { return Value(1.0); }
    Status set(Value) override { return {}; }
    Result<bool> settable() const override { return true; }
};

// Groups, a loop that builds strings, nested parallel blocks and races (one decided by a quick
// action while the other branch waits), property reads and writes, and an end sequence.
constexpr const char* kScript = R"(
use $level;
group leg $n { move $n; $s = "leg"; $s = $s + " done"; yield; $level = $n; }
group pair $n { parallel { leg $n; leg ($n + 1); } }
group stuck { parallel { move 7; hold; } }
group __end { move 0; $level = 0; }
$text = "";
$i = 0;
while $i < 3 { $text = $text + "ab"; $i += 1; }
parallel { pair 1; pair 3; leg $level; }
race { wait 0; move 2; }
race { pair 5; stuck; }
if $text == "ababab" { $level = 9; } else { $level = 8; }
hold;
)";

void register_host(auto& target) {
    ASSERT_TRUE(target.register_callable("move", std::make_unique<Actions>(2)));
    ASSERT_TRUE(target.register_callable("wait", std::make_unique<Actions>(1)));
    ASSERT_TRUE(target.register_callable("hold", std::make_unique<Actions>(0)));
    ASSERT_TRUE(target.register_property("level", std::make_unique<Cell>()));
}

// An operation that ran while the allocator was armed: it either worked or ran out of memory.
template <class R>
bool worked(const R& r) {
    if (r) return true;
    if constexpr (std::is_same_v<typename R::error_type, Error>)
        EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory) << r.error().to_string();
    else
        EXPECT_TRUE(reports_out_of_memory(r.error()));
    return false;
}

// A handful of passes, a stop, a reset and a pass of the new run. Returns false as soon as an
// operation failed (the caller then checks the interpreter's recovery).
bool drive(Interpreter& interp) {
    for (int pass = 0; pass < 6; ++pass) {
        auto r = interp.step();
        if (!worked(r)) return false;
    }
    if (!worked(interp.end())) return false;
    if (!worked(interp.reset())) return false;
    return worked(interp.step());
}

// One session with the allocator armed to fail at `fail_at` (0: never). Returns how many
// allocations it made.
long session(long fail_at, bool persistent) {
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    const long blocks_before = faults.live_blocks;
    faults = Faults{true, persistent, fail_at, 0, 0, faults.live_blocks};
    {
        VeskCompiler vc;
        faults.armed = false;
        register_host(vc);
        faults.armed = true;
        auto code = vesk::compile_nonconsuming(vc, kScript);
        if (!worked(code)) {
            // The compiler is still usable: with memory back it compiles the script.
            faults.armed = false;
            code = vesk::compile_nonconsuming(vc, kScript);
            EXPECT_TRUE(code) << "fail_at " << fail_at;
            if (!code) return faults.count;
            faults.armed = true;
        }
        auto interp = InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));
        if (!worked(interp)) {
            faults.armed = false;
            return faults.count;
        }
        if (!drive(*interp)) {
            // Memory is back: the interpreter stops, resets and runs again.
            faults.armed = false;
            EXPECT_TRUE(interp->end()) << "fail_at " << fail_at;
            auto again = interp->reset();
            EXPECT_TRUE(again) << "fail_at " << fail_at << ": " << (again ? "" : again.error().to_string());
            auto r = interp->step();
            EXPECT_TRUE(r && *r == InterpreterState::Yield) << "fail_at " << fail_at;
        }
        faults.armed = false;
    }
    drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
    EXPECT_EQ(faults.live_blocks, blocks_before) << "leak with fail_at " << fail_at;
    return faults.count;
}

TEST(AllocationFailure, EveryAllocationOfASessionCanFail) {
    session(0, false);  // the libraries' one-time allocations happen before the counts start
    const long total = session(0, false);
    EXPECT_EQ(faults.failed, 0);
    ASSERT_GT(total, 200);  // the session really does compile and run
    std::printf("[ sweep    ] %ld allocations in a session, each failed once and for good\n", total);
    for (const bool persistent : {false, true}) {
        for (long n = 1; n <= total; ++n) {
            session(n, persistent);
            ASSERT_GE(faults.failed, 1) << "fail_at " << n << " was never reached";
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Saving mid-run (strands in groups and parallel blocks, native calls in progress) and restoring
// in a fresh interpreter that runs a pass: every allocation of that can fail, and each failure is
// an OutOfMemory error that leaks nothing; the saved state, with memory back, still restores.
TEST(AllocationFailure, EverySaveAndRestoreAllocationCanFail) {
    session(0, false);
    VeskCompiler vc;
    register_host(vc);
    auto code = vesk::compile_nonconsuming(vc, kScript);
    ASSERT_TRUE(code);
    auto interp = InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));
    ASSERT_TRUE(interp);
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(interp->step());
    const auto cycle = [&](long fail_at) {
        drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
        const long blocks_before = faults.live_blocks;
        faults = Faults{true, false, fail_at, 0, 0, faults.live_blocks};
        {
            auto data = interp->save();
            if (worked(data)) {
                auto restored = Interpreter::restore(*data);
                if (worked(restored)) {
                    faults.armed = false;
                    register_host(*restored);
                    faults.armed = true;
                    worked(restored->step());
                } else {
                    faults.armed = false;
                    EXPECT_TRUE(Interpreter::restore(*data)) << "fail_at " << fail_at;
                }
            }
            faults.armed = false;
        }
        drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
        EXPECT_EQ(faults.live_blocks, blocks_before) << "leak with fail_at " << fail_at;
        return faults.count;
    };
    cycle(0);
    const long total = cycle(0);
    ASSERT_GT(total, 50);
    for (long n = 1; n <= total; ++n) {
        cycle(n);
        ASSERT_GE(faults.failed, 1) << "fail_at " << n << " was never reached";
        if (::testing::Test::HasFailure()) return;
    }
}

// The failures a single pass meets at its deepest: a recursion that pushes a string per level
// runs out while growing the value stack and copying strings; the interpreter reports it and
// stays whole.
TEST(AllocationFailure, DeepRecursionPushingStrings) {
    session(0, false);
    for (long fail_at : {200L, 2000L, 20000L}) {
        drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
        const long blocks_before = faults.live_blocks;
        {
            auto interp = Interpreter::from_ir("push \"a string too long to fit inline\"\ncall \"r\" 1\nreturn\n"
                                               "r:\nload 0\nload 0\ncall \"r\" 1\nreturn\n");
            ASSERT_TRUE(interp);
            faults = Faults{true, true, fail_at, 0, 0, faults.live_blocks};
            auto r = interp->step();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::OutOfMemory);
            // Memory is still exhausted: stopping and resetting need none of it.
            EXPECT_TRUE(interp->end());
            EXPECT_TRUE(interp->reset());
            faults.armed = false;
            EXPECT_EQ(interp->memory(), Interpreter::from_ir("return\n")->memory());
        }
        drop_thread_caches();  // what the core keeps for its next tree and strands is no leak
        EXPECT_EQ(faults.live_blocks, blocks_before);
    }
}

}  // namespace
