// IR text to interpreter, then up to a few hundred passes with host actions that finish after a
// few polls, with stop and reset mixed in. The last four bytes of the input steer the run (how
// many passes, when to stop or reset, how the host misbehaves); the rest is the IR text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_host.h"
#include "interpreter/internals.h"

using namespace vesk;
using namespace vesk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t control[4] = {0, 0, 0, 0};
    const std::size_t n = size < 4 ? size : 4;
    std::memcpy(control + (4 - n), data + size - n, n);
    const std::string_view text(reinterpret_cast<const char*>(data), size - n);

    auto loaded = Interpreter::from_ir(text);
    if (!loaded) {
        (void)loaded.error().to_string();
        return 0;
    }
    Interpreter interp = std::move(*loaded);

    // Every name the program calls or reads becomes a registration, unless a group has it; a
    // control bit leaves them out, to exercise the checks of unregistered names.
    const Behaviour host = Behaviour::from(control[0]);
    const bool register_names = (control[3] & 0x80) == 0;
    if (register_names) {
        std::unordered_set<std::string> seen;
        for (const Op& op : internals(interp).program()) {
            if (op.code == OpCode::Call && !internals(interp).groups().contains(op.name()) && seen.insert(op.name()).second)
                (void)interp.register_callable(op.name(), std::make_unique<FuzzGenerator>(host));
            if ((op.code == OpCode::Get || op.code == OpCode::Set) && seen.insert("$" + op.name()).second)
                (void)interp.register_property(op.name(), std::make_unique<FuzzProp>(host, true));
        }
    }

    // A program that doubles a string reaches gigabytes in a few dozen steps, far inside the
    // budget below: the memory limit is what a host sets against that, and what ends it here.
    if (!interp.set_limits(Limits{std::nullopt, 1 << 24})) return 0;

    const int passes = 1 + control[1];  // 1..256
    const int stop_at = control[2] == 0 ? -1 : control[2] % passes;
    const bool reset_after_stop = (control[3] & 1) != 0;
    const bool go_on_after_error = (control[3] & 2) != 0;
    const int resets_allowed = (control[3] >> 2) & 3;
    int resets = 0;
    // One budget for the whole input: a program that forks branches or frames without end grows
    // from pass to pass, and within memory the core lets it; the host's interrupt (this budget)
    // is what bounds it, as a host's watchdog would.
    Budget budget;
    budget.arm(interp, 32);
    for (int pass = 0; pass < passes; ++pass) {
        if (pass == stop_at) {
            (void)interp.end();
            if (!reset_after_stop) break;
            if (!interp.reset()) break;
        }
        auto r = interp.step();
        if (budget.fired) break;  // the watchdog went off: a host gives up on this program
        if (!r && !go_on_after_error) break;
        if (r && *r == InterpreterState::Stop) {
            if (resets++ >= resets_allowed) break;
            (void)interp.reset();
        }
    }
    (void)interp.end();
    // A finished or stopped interpreter must take a reset and run again from the start.
    if (interp.reset()) (void)interp.step();
    return 0;
}
