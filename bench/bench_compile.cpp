// Times a whole compilation, from source text to the packaged program, of a generated script of
// 10,000 lines (assignments with arithmetic, conditionals, loops, native calls, groups, parallel
// and race blocks), once in ASCII and once with non-ASCII words, identifiers and strings. The peer,
// measured in the same run: CPython's built-in compile() of an equivalent Python source (a child
// process runs it; the interpreter is the first argument, python3.13 by default).
//
// Prints MB/s of source for both and the ratio (how many times CPython's throughput we reach).
// Then the memory a large compilation needs: the peak resident bytes a compile adds, per byte of
// source, for the same script at 200,000 lines and for the densest one (`$a = 1;` lines), each
// measured in a child process of its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "compiler/internals.h"
#include "frontend/lexer.h"
#include "frontend/parser.h"
#include "vesk/compiler.h"
#include "vesk/host.h"

#include "timing.h"

namespace {

struct Names {
    const char* var;     // a variable, also a Python identifier
    const char* action;  // a native action, also a Python identifier
    const char* word;    // a bare word argument
    const char* group;   // prefix of group names, also a Python identifier
    const char* text;    // string contents, no quotes or backslashes
};

struct Sources {
    std::string vesk;
    std::string python;
};

// The same program twice, line for line: Vesk and its Python counterpart (blocks become indented
// suites, groups functions, parallel and race blocks calls with one lambda per branch).
Sources generate(std::size_t lines, const Names& n) {
    const std::string v = n.var, act = n.action, w = n.word, g = n.group, t = n.text;
    Sources s;
    s.vesk = "$a = 1; $b = 2; $c = -3; $d = false; $done = false; $n = 0; $" + v + " = 4;\n";
    s.python = "a = 1; b = 2; c = -3; d = False; done = False; n = 0; " + v + " = 4\n";
    for (std::size_t i = 1; i < lines; ++i) {
        const std::string k = std::to_string(i);
        switch (i % 8) {
            case 0:
                s.vesk += "$" + v + k + " = $a * 3 + ($b - 2) / 4 ^ 2 - |$c|;\n";
                s.python += v + k + " = a * 3 + (b - 2) / 4 ** 2 - abs(c)\n";
                break;
            case 1:
                s.vesk += "if $" + v + " > 10 and not $done { " + act + " " + w + " $" + v + "; } else { wait 1.5; }\n";
                s.python += "if " + v + " > 10 and not done:\n    " + act + "('" + w + "', " + v + ")\nelse:\n    wait(1.5)\n";
                break;
            case 2:
                s.vesk += "while $n < 100 { $n += 1; yield; }\n";
                s.python += "while n < 100:\n    n += 1\n    pause()\n";
                break;
            case 3:
                s.vesk += "group " + g + k + " to $p { " + act + " to $p * 2; return; }\n";
                s.python += "def " + g + k + "(p):\n    " + act + "('to', p * 2)\n    return\n";
                break;
            case 4:
                s.vesk += "parallel { " + act + " " + w + " 1; wait 2; say \"" + t + "\"; }\n";
                s.python += "parallel(lambda: " + act + "('" + w + "', 1), lambda: wait(2), lambda: say('" + t + "'))\n";
                break;
            case 5:
                s.vesk += "race { " + g + "3 to 3; wait 0.5; }\n";
                s.python += "race(lambda: " + g + "3(3), lambda: wait(0.5))\n";
                break;
            case 6:
                s.vesk += "say '" + t + "' $" + v + " -7 " + w + "; # " + t + "\n";
                s.python += "say('" + t + "', " + v + ", -7, '" + w + "')  # " + t + "\n";
                break;
            default:
                s.vesk += "unless $a == $b or $c != 0 { $" + v + " *= 2; } else if $d { stop; }\n";
                s.python += "if not (a == b or c != 0):\n    " + v + " *= 2\nelif d:\n    stop()\n";
                break;
        }
    }
    return s;
}

class Accepting final : public vesk::CallableGenerator {
public:
    vesk::Result<std::unique_ptr<vesk::Callable>> generate(std::vector<vesk::Value>) override {
        return vesk::fail(vesk::Error::foreign("not run"));
    }
    vesk::Status check_syntax(std::vector<vesk::Arg>) const override { return {}; }
};

// Seconds of the best of `reps` compile() calls of `source` by the given Python, or < 0.
double cpython_seconds(const char* python, const std::string& source, int reps) {
    const std::string path = "bench_compile_peer.py.txt";
    std::ofstream(path, std::ios::binary) << source;
    const std::string cmd = std::string(python) +
                            " -c \"import sys,time\n"
                            "src=open(sys.argv[1],encoding='utf-8').read()\n"
                            "best=1e300\n"
                            "for _ in range(int(sys.argv[2])):\n"
                            "    t=time.perf_counter(); compile(src,'<bench>','exec'); best=min(best,time.perf_counter()-t)\n"
                            "print(best)\" " +
                            path + " " + std::to_string(reps);
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    double secs = -1;
    if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
    pclose(p);
    std::remove(path.c_str());
    return secs;
}

bool run(const char* name, const Sources& src, const Names& n, const char* python, int reps) {
    std::size_t ops = 0;
    bool ok = true;
    const double vesk_s = best_seconds(reps, [&] {
        vesk::VeskCompiler vc;
        for (const char* a : {n.action, "wait", "say", "stop"}) {
            (void)vc.register_callable(a, std::make_unique<Accepting>());
        }
        auto code = vesk::compile_nonconsuming(vc, src.vesk);
        ok = code.has_value();
        if (!ok) {
            std::fprintf(stderr, "%s: %s\n", name, code.error().front().to_string().c_str());
            return;
        }
        vesk::Program program = vesk::package_program(vc, std::move(*code));
        ops = program.code.size();
    });
    if (!ok) return false;
    // The front end alone, for scale: the part of the whole that code generation does not own.
    const double parse_s = best_seconds(reps, [&] {
        vesk::Parser parser{vesk::Lexer(src.vesk)};
        ok = parser.parse().has_value();
    });
    const double py_s = cpython_seconds(python, src.python, reps);
    const double vesk_mb = static_cast<double>(src.vesk.size()) / 1e6 / vesk_s;
    std::printf("compile_%s_bytes %zu\n", name, src.vesk.size());
    std::printf("compile_%s_instructions %zu\n", name, ops);
    std::printf("compile_%s_vesk_mb_per_s %.1f\n", name, vesk_mb);
    std::printf("compile_%s_parse_only_mb_per_s %.1f\n", name, static_cast<double>(src.vesk.size()) / 1e6 / parse_s);
    if (py_s > 0) {
        const double py_mb = static_cast<double>(src.python.size()) / 1e6 / py_s;
        std::printf("compile_%s_python_bytes %zu\n", name, src.python.size());
        std::printf("compile_%s_cpython_mb_per_s %.1f\n", name, py_mb);
        std::printf("compile_%s_vs_cpython %.2f\n", name, vesk_mb / py_mb);
    } else {
        std::fprintf(stderr, "%s: could not run %s for the peer\n", name, python);
    }
    return true;
}

// The process's peak address space (VmPeak), in bytes; 0 if /proc does not say.
double address_space_peak() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kb = 0;
    while (status >> key) {
        if (key == "VmPeak:") {
            status >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

struct Peaks {
    double resident = -1;       // peak resident bytes the compile added, per source byte
    double address_space = -1;  // the same for address space, which a cap like RLIMIT_AS limits
};

// The peaks of compiling `source`, measured in a child so that nothing earlier in this process
// counts; negative if the child failed.
Peaks peak_bytes_per_source_byte(const std::string& source, const char* action) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        const double space_before = address_space_peak();
        vesk::VeskCompiler vc;
        (void)vc.register_callable(action, std::make_unique<Accepting>());
        for (const char* a : {"wait", "say", "stop"}) (void)vc.register_callable(a, std::make_unique<Accepting>());
        const bool ok = vesk::compile_nonconsuming(vc, source).has_value();
        getrusage(RUSAGE_SELF, &after);
        const double size = static_cast<double>(source.size());
        Peaks figure;
        if (ok) {
            figure.resident = static_cast<double>(after.ru_maxrss - before.ru_maxrss) * 1024.0 / size;
            figure.address_space = (address_space_peak() - space_before) / size;
        }
        const ssize_t written = write(fds[1], &figure, sizeof figure);
        _exit(written == sizeof figure ? 0 : 1);
    }
    close(fds[1]);
    Peaks figure;
    if (child < 0 || read(fds[0], &figure, sizeof figure) != sizeof figure) figure = Peaks{};
    close(fds[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    const char* python = argc > 1 ? argv[1] : "python3.13";
    const std::size_t lines = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 10'000;
    const int reps = argc > 3 ? std::atoi(argv[3]) : 10;
    const Names ascii{"count", "move", "left", "walk", "hello world"};
    const Names unicode{"gr\xC3\xB6\xC3\x9F" "e", "bewegé", "links\xE2\x86\x92", "\xE7\xA7\xBB\xE5\x8B\x95",
                        "\xC2\xAB h\xC3\xA9llo w\xC3\xB6rld \xC2\xBB \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E e\xCC\x81"};
    // The peaks first: a child inherits the parent's heap, and the memory that the timed
    // compilations freed would serve the child's compile without adding to its resident size.
    std::string dense;
    for (int i = 0; i < 1'000'000; ++i) dense += "$a = 1;\n";
    const Peaks mixed = peak_bytes_per_source_byte(generate(200'000, ascii).vesk, ascii.action);
    const Peaks densest = peak_bytes_per_source_byte(dense, ascii.action);
    const bool ok = run("ascii", generate(lines, ascii), ascii, python, reps) &&
                    run("unicode", generate(lines, unicode), unicode, python, reps);
    std::printf("compile_peak_resident_per_source_byte_mixed %.1f\n", mixed.resident);
    std::printf("compile_peak_address_space_per_source_byte_mixed %.1f\n", mixed.address_space);
    std::printf("compile_peak_resident_per_source_byte_dense %.1f\n", densest.resident);
    std::printf("compile_peak_address_space_per_source_byte_dense %.1f\n", densest.address_space);
    return ok ? 0 : 1;
}
