// Times the front end on a generated script of 10,000 lines (assignments with arithmetic,
// conditionals, loops, calls, groups, parallel and race blocks), once in ASCII and once with
// non-ASCII words, identifiers and strings. Prints MB/s and lines per second for lexing alone and
// for lexing plus parsing, beside the peer measured in the same run: ICU walking the same text's
// grapheme clusters and doing nothing else, the floor under any cluster-based lexer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "frontend/lexer.h"
#include "frontend/parser.h"

#include "timing.h"

namespace {

struct Words {
    const char* var;
    const char* word;
    const char* group;
    const char* text;
};

// Builds `lines` lines by cycling through eight statement shapes on i % 8, so each shape appears
// about lines/8 times. Numbering variables and groups by i keeps their names distinct. Each race
// line calls the group numbered 3 (with ASCII words, walk3), which exists only when lines is above
// 3.
std::string generate(std::size_t lines, const Words& w) {
    const std::string v = w.var;
    const std::string word = w.word;
    const std::string g = w.group;
    const std::string text = w.text;
    std::string src;
    for (std::size_t i = 0; i < lines; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 8) {
            case 0: src += "$" + v + n + " = $a * 3 + ($b - 2) / 4 ^ 2 - |$c|;\n"; break;
            case 1: src += "if $" + v + " > 10 and not $done { " + word + " left $" + v + "; } else { wait 1.5; }\n"; break;
            case 2: src += "while $n < 100 { $n += 1; yield; }\n"; break;
            case 3: src += "group " + g + n + " to $p { " + word + " to $p * 2; return; }\n"; break;
            case 4: src += "parallel { " + word + " left 1; wait 2; say \"" + text + "\"; }\n"; break;
            case 5: src += "race { " + g + "3 to 3; wait 0.5; }\n"; break;
            case 6: src += "say '" + text + "' $" + v + " -7 " + word + ".up; # " + text + "\n"; break;
            default: src += "unless $a == $b or $c != 0 { $" + v + " *= 2; } else if $d { stop; }\n"; break;
        }
    }
    return src;
}

// Walks grapheme cluster boundaries of the UTF-8 text through UText and does nothing else. status
// is checked only at the end because ICU calls do no work once an earlier call has set a failure.
// A failure yields 0, which run treats as an error.
std::size_t count_clusters(const std::string& src) {
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, src.data(), static_cast<int64_t>(src.size()), &status);
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    ubrk_setUText(bi, text, &status);
    std::size_t n = 0;
    while (ubrk_next(bi) != UBRK_DONE) ++n;
    ubrk_close(bi);
    utext_close(text);
    return U_SUCCESS(status) ? n : 0;
}

// Times lexing alone, lexing plus parsing, and the ICU walk, each as the best of reps passes.
// tokens is reset in every pass so that it holds the count of a single pass.
bool run(const char* name, const std::string& src, std::size_t lines, int reps) {
    std::size_t tokens = 0;
    const double lex = best_seconds(reps, [&] {
        vesk::Lexer lexer(src);
        tokens = 0;
        while (lexer.next()) ++tokens;
    });
    std::size_t statements = 0;
    bool ok = true;
    const double parse = best_seconds(reps, [&] {
        vesk::Parser parser{vesk::Lexer(src)};
        auto result = parser.parse();
        ok = result.has_value();
        statements = ok ? result->size() : 0;
    });
    std::size_t clusters = 0;
    const double icu = best_seconds(reps, [&] { clusters = count_clusters(src); });
    // Zero tokens or clusters is treated as failure too, as with an empty source when lines is 0.
    if (!ok || tokens == 0 || clusters == 0) {
        std::fprintf(stderr, "%s: the generated script did not parse\n", name);
        return false;
    }
    // MB are 1e6 bytes; 0.5 MB parsed in 0.01 s prints 50.0.
    const double mb = static_cast<double>(src.size()) / 1e6;
    const auto l = static_cast<double>(lines);
    std::printf("front_%s_bytes %zu\n", name, src.size());
    std::printf("front_%s_lex_mb_per_s %.1f\n", name, mb / lex);
    std::printf("front_%s_parse_mb_per_s %.1f\n", name, mb / parse);
    std::printf("front_%s_parse_lines_per_s %.0f\n", name, l / parse);
    std::printf("front_%s_icu_clusters_mb_per_s %.1f\n", name, mb / icu);
    // Seconds over seconds, so 2.00 means parsing takes twice as long as walking the clusters.
    std::printf("front_%s_parse_vs_icu_clusters %.2f\n", name, parse / icu);
    (void)statements;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the line count and the second the repetitions; std::atol and std::atoi
    // return 0 for text that is not a number.
    const std::size_t lines = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 10'000;
    const int reps = argc > 2 ? std::atoi(argv[2]) : 10;
    const std::string ascii = generate(lines, {"count", "move", "walk", "hello world"});
    // The literals are split after an escape that a hex digit follows, as in "\xC3\x9F" "e",
    // because otherwise the 'e' would extend the escape.
    const std::string unicode = generate(lines, {"gr\xC3\xB6\xC3\x9F" "e", "bewegen\xE2\x86\x92",
                                                 "\xE7\xA7\xBB\xE5\x8B\x95",
                                                 "\xC2\xAB h\xC3\xA9llo w\xC3\xB6rld \xC2\xBB "
                                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E e\xCC\x81"});
    // The && skips the Unicode run when the ASCII run fails; the exit code is 0 only when both
    // succeed.
    return run("ascii", ascii, lines, reps) && run("unicode", unicode, lines, reps) ? 0 : 1;
}
