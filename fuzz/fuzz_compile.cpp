// Source text to program: lexer, parser, code generator and packaging, then a few passes of
// the packaged program, with host objects that accept every call. Any text must end in a
// program or a list of errors, never in a crash, a leak or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_host.h"
#include "lib.h"

using namespace vesk;
using namespace vesk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    VeskCompiler vc;
    // The names the tests and examples use, so that seeds compile.
    for (const char* name : {"move", "wait", "say", "park", "beep"})
        (void)vc.register_callable(name, std::make_unique<FuzzGenerator>(Behaviour{}));
    for (const char* name : {"speed", "out", "x"})
        (void)vc.register_property(name, std::make_unique<FuzzProp>(Behaviour{}, true));
    (void)vc.register_property("fixed", std::make_unique<FuzzProp>(Behaviour{}, false));
    register_names_of(vc, source);

    auto code = vc.compile_nonconsuming(source);
    if (!code) {
        // Every error must have a text form.
        for (const auto& e : code.error()) (void)e.to_string();
        return 0;
    }
    Interpreter interp = Interpreter::from_program(vc.package_program(std::move(*code)));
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
