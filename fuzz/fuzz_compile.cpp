// Source text to program: lexer, parser, code generator and packaging, then a few passes of
// the packaged program, with host objects that accept every call. Any text must end in a
// program or a list of errors, never in a crash, a leak or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compiler/internals.h"
#include "interpreter/internals.h"
#include "fuzz_host.h"
#include "vesk/compiler.h"

using namespace vesk;
using namespace vesk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    VeskCompiler vc;
    (void)vc.register_property("fixed", std::make_unique<FuzzProp>(Behaviour{}, false));
    register_seed_names(vc, source);

    auto code = vesk::compile_nonconsuming(vc, source);
    if (!code) {
        // Every error must have a text form.
        for (const auto& e : code.error()) (void)e.to_string();
        return 0;
    }
    Interpreter interp = *InterpreterInternals::from_program(vesk::package_program(vc, std::move(*code)));
    // A program that doubles a string reaches gigabytes in a few dozen steps, far inside the
    // budget below: the memory limit is what a host sets against that, and what ends it here.
    if (!interp.set_limits(Limits{std::nullopt, 1 << 24})) return 0;
    Budget budget;
    for (int pass = 0; pass < 64; ++pass) {
        budget.arm(interp, 64);
        auto r = interp.step();
        if (!r || *r == InterpreterState::Stop) break;
    }
    budget.arm(interp, 64);
    (void)interp.end();
    return 0;
}
