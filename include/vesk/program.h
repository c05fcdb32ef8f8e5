// The packaged result of a compilation: the laid-out instruction list and the host registrations
// that move with it from the compiler into an interpreter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/host.h"
#include "vesk/op.h"

namespace vesk {

using CallableMap = std::unordered_map<std::string, std::unique_ptr<CallableGenerator>>;
using PropMap = std::unordered_map<std::string, std::unique_ptr<Prop>>;

// Where each instruction of a program came from in the source. Consecutive instructions of one
// construct share a span, so the table keeps one entry per run of equal spans; a call list
// (parallel, race) also keeps the span of each of its calls. Nothing reads it while a program
// runs: it is searched only when an error is built, so it costs the dispatch loop nothing.
class LineTable {
public:
    // One span per instruction, in address order.
    static LineTable from_spans(const std::vector<Span>& spans) {
        LineTable t;
        for (std::size_t a = 0; a < spans.size(); ++a) {
            if (!t.spans_.empty() && t.spans_.back() == spans[a]) continue;
            t.starts_.push_back(a);
            t.spans_.push_back(spans[a]);
        }
        t.size_ = spans.size();
        return t;
    }

    // The spans of the calls listed by the call-list instruction at `address` (added in address
    // order).
    void add_entries(std::uint64_t address, std::vector<Span> calls) {
        entries_.emplace_back(address, std::move(calls));
    }

    // The span of the instruction at `address`; unknown past the end or for an empty table.
    Span at(std::uint64_t address) const {
        if (address >= size_) return {};
        const auto run = std::upper_bound(starts_.begin(), starts_.end(), address);
        return spans_[static_cast<std::size_t>(run - starts_.begin()) - 1];
    }

    // The span of call `index` of the call list at `address`; unknown when not recorded.
    Span entry(std::uint64_t address, std::size_t index) const {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), address,
                                         [](const auto& e, std::uint64_t a) { return e.first < a; });
        if (it == entries_.end() || it->first != address || index >= it->second.size()) return {};
        return it->second[index];
    }

    bool empty() const { return size_ == 0; }

    // The names of a scope's variables, by slot: a group's for its addresses [first, last) (added
    // in address order), the main program's for every address outside the groups. Read only when a
    // host inspects a strand.
    void add_scope(std::uint64_t first, std::uint64_t last, std::vector<std::string> names) {
        scopes_.push_back(Scope{first, last, std::move(names)});
    }
    void set_main_names(std::vector<std::string> names) { main_names_ = std::move(names); }
    const std::vector<std::string>& slot_names(std::uint64_t address) const {
        const auto it = std::upper_bound(scopes_.begin(), scopes_.end(), address,
                                         [](std::uint64_t a, const Scope& s) { return a < s.first; });
        if (it != scopes_.begin() && address < std::prev(it)->last) return std::prev(it)->names;
        return main_names_;
    }

private:
    friend class Machine;  // the interpreter writes and reads the table in a saved state
    struct Scope {
        std::uint64_t first;
        std::uint64_t last;
        std::vector<std::string> names;
    };

    std::uint64_t size_ = 0;
    std::vector<std::uint64_t> starts_;  // the first address of each run, ascending
    std::vector<Span> spans_;            // the span of each run
    std::vector<std::pair<std::uint64_t, std::vector<Span>>> entries_;
    std::vector<Scope> scopes_;
    std::vector<std::string> main_names_;
};

// A compilation's laid-out instruction list, or every error it found.
using CompileResult = std::expected<std::vector<Op>, std::vector<Error>>;

struct Program {
    std::vector<Op> code;
    CallableMap callables;
    PropMap props;
    LineTable lines;  // empty for a program that never had a source (read from IR text)
};

}  // namespace vesk
