// Restoring saved interpreters. The first byte of the input chooses what the rest is:
//   even: a saved state as it is (bit 1 set: with its length, checksum and fingerprint made right
//         first, so that mutations reach the reader's checks of the contents);
//   odd:  IR text, run for a few passes and saved; then the saved bytes, with one byte changed
//         where the input's last three bytes say and the sums made right, are restored.
// Whatever restores must run, save again and restore again from its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "fuzz_host.h"
#include "interpreter/internals.h"

using namespace vesk;
using namespace vesk::fuzz;

namespace {

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t get64(const std::string& s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

void put64(std::string& s, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header's length, fingerprint and checksum, as the writer would set them for these bytes.
void make_sums_right(std::string& s) {
    if (s.size() < 44) return;
    put64(s, 12, s.size());
    const std::uint64_t program = get64(s, 36);
    if (program <= s.size() - 44) put64(s, 28, fnv1a(std::string_view(s).substr(44, program)));
    put64(s, 20, 0);
    put64(s, 20, fnv1a(s));
}

void register_all(Interpreter& interp) {
    std::unordered_set<std::string> seen;
    for (const Op& op : internals(interp).program()) {
        if (op.code == OpCode::Call && !internals(interp).groups().contains(op.name()) && seen.insert(op.name()).second)
            (void)interp.register_callable(op.name(), std::make_unique<FuzzGenerator>(Behaviour{}));
        if ((op.code == OpCode::Get || op.code == OpCode::Set) && seen.insert("$" + op.name()).second)
            (void)interp.register_property(op.name(), std::make_unique<FuzzProp>(Behaviour{}, true));
    }
}

// `budget` bounds the passes and whatever the interpreter does later (its end sequence): the
// interpreter keeps a pointer to it, so it must outlive every later call.
void run_for(Interpreter& interp, int passes, Budget& budget) {
    budget.arm(interp, 32);
    for (int i = 0; i < passes; ++i) {
        auto r = interp.step();
        if (budget.fired || !r || *r == InterpreterState::Stop) break;
    }
}

// A restored interpreter runs, and what it saves restores and saves to the same bytes.
void exercise(std::string_view data) {
    auto restored = Interpreter::restore(data, 1 << 24);
    if (!restored) {
        (void)restored.error().to_string();
        return;
    }
    register_all(*restored);
    Budget budget;
    run_for(*restored, 4, budget);
    auto again = restored->save();
    if (!again) return;  // during __end after a failed pass: refused
    auto second = Interpreter::restore(*again);
    if (!second) std::abort();  // the reader refused the writer's own bytes
    if (second->save() != again) std::abort();
    budget.arm(*restored, 32);
    (void)restored->end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!(mode & 1)) {
        if (mode & 2) make_sums_right(rest);
        exercise(rest);
        return 0;
    }
    std::uint8_t control[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
        control[i] = static_cast<std::uint8_t>(rest.back());
        rest.pop_back();
    }
    auto loaded = Interpreter::from_ir(rest);
    if (!loaded) return 0;
    // The budget counts checks, not instructions: a string that doubles between two checks must
    // meet a memory limit first (the restored runs have theirs from restore).
    if (!loaded->set_limits(Limits{std::nullopt, 1 << 24})) return 0;
    register_all(*loaded);
    Budget budget;
    run_for(*loaded, (mode >> 1) & 15, budget);
    auto saved = loaded->save();
    if (!saved) return 0;
    exercise(*saved);
    std::string changed = *saved;
    const std::size_t at = 36 + (control[0] | (control[1] << 8)) % (changed.size() - 36);
    changed[at] = static_cast<char>(changed[at] ^ (control[2] | 1));
    make_sums_right(changed);
    exercise(changed);
    return 0;
}
