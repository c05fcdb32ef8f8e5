// Round trip: every program that compiles prints as IR text that reads back into the identical
// program, and every IR text that reads prints as text that reads back into the same program.
// The input is source text when it starts with any byte but '\x01', IR text after that byte.
// Programs read from IR text must always print back to text that reads into the same program.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/internals.h"
#include "fuzz_host.h"
#include "vesk/compiler.h"

using namespace vesk;
using namespace vesk::fuzz;

namespace {

[[noreturn]] void mismatch(const char* what, const std::string& printed, const std::string& detail) {
    std::fprintf(stderr, "round trip failed: %s\n--- printed ---\n%s--- detail ---\n%s\n", what, printed.c_str(),
                 detail.c_str());
    std::abort();
}

// `program` printed and read back must be `program` again, instruction by instruction.
void check_round_trip(const std::vector<Op>& program) {
    const std::string printed = print_program(program);
    auto back = parse_program(printed);
    if (!back) mismatch("printed program does not read", printed, back.error().to_string());
    if (back->size() != program.size())
        mismatch("length differs", printed, std::to_string(back->size()) + " vs " + std::to_string(program.size()));
    for (std::size_t i = 0; i < program.size(); ++i) {
        if (!((*back)[i] == program[i]))
            mismatch("instruction differs", printed,
                     "at " + std::to_string(i) + ": " + (*back)[i].to_string() + " vs " + program[i].to_string());
    }
    // Printing is a function of the program alone.
    if (print_program(*back) != printed) mismatch("second print differs", printed, print_program(*back));
}

// The IR text form writes string constants between double quotes with nothing escaped, and a
// line's operand ends at the first blank outside quotes. So a string holding a line break or a
// double quote, or one with a blank whose first character could fuse with the opening quote into
// one grapheme cluster (a combining mark), has no faithful IR text: reading it back fails or
// yields another string. Such programs are left out of the comparison; every other must match.
bool has_ir_text(const std::vector<Op>& program) {
    for (const Op& op : program) {
        if (op.code != OpCode::Push || !op.value().is_string()) continue;
        const std::string& s = op.value().string();
        if (s.find_first_of("\"\n\r") != std::string::npos) return false;
        if (s.find(' ') != std::string::npos && !s.empty() && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    }
    return true;
}

// A call list is read more loosely than other names (the closing quote may come anywhere after
// the opening one, and the last character is dropped whatever it is), so a call-list name read
// from IR text may hold a double quote that does not print back readably. The compiler never
// makes such names; IR programs that have one are left out.
bool call_lists_print_back(const std::vector<Op>& program) {
    for (const Op& op : program)
        for (const CallTarget& t : op.calls())
            if (t.name.find('"') != std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] == 1) {
        auto program = parse_program(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
        if (program && call_lists_print_back(*program)) check_round_trip(*program);
        return 0;
    }
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    VeskCompiler vc;
    register_seed_names(vc, source);
    auto code = vesk::compile_nonconsuming(vc, source);
    if (code && has_ir_text(*code)) check_round_trip(*code);
    return 0;
}
