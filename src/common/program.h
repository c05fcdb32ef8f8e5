// The packaged result of a compilation: the laid-out instruction list and the host registrations
// that move with it from the compiler into an interpreter.
#pragma once

#include "vesk/version.h"  // first: it refuses a standard older than C++23

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/host.h"
#include "common/op.h"

namespace vesk {

using CallableMap = std::unordered_map<std::string, std::shared_ptr<CallableGenerator>>;
using PropMap = std::unordered_map<std::string, std::shared_ptr<Prop>>;

// A sequence of runs, each an address and the span of the instructions from there on, in
// ascending address order. Runs are kept delta-encoded (a few bytes each instead of 24: a large
// program has nearly one run per instruction), with a mark every `kMarkEvery` runs (after the
// first) from which a search decodes.
class SpanRunLog {
public:
    static constexpr std::uint64_t kMarkEvery = 32;

    SpanRunLog() = default;
    SpanRunLog(const SpanRunLog&) = default;
    SpanRunLog& operator=(const SpanRunLog&) = default;
    // A log moved from is left empty, ready for runs again.
    SpanRunLog(SpanRunLog&& o) noexcept
        : bytes_(std::move(o.bytes_)),
          used_(std::exchange(o.used_, 0)),
          marks_(std::move(o.marks_)),
          count_(std::exchange(o.count_, 0)),
          last_start_(std::exchange(o.last_start_, 0)),
          last_span_(std::exchange(o.last_span_, Span{})) {}
    SpanRunLog& operator=(SpanRunLog&& o) noexcept {
        if (this != &o) {
            bytes_ = std::move(o.bytes_);
            o.bytes_.clear();
            used_ = std::exchange(o.used_, 0);
            marks_ = std::move(o.marks_);
            o.marks_.clear();
            count_ = std::exchange(o.count_, 0);
            last_start_ = std::exchange(o.last_start_, 0);
            last_span_ = std::exchange(o.last_span_, Span{});
        }
        return *this;
    }

    // Adds a run; `start` is not below the last run's.
    void append(std::uint64_t start, const Span& span) {
        // Most runs take one byte a field and need neither a mark nor more room: they are
        // written here as one word, the rest out of line.
        const std::uint64_t f0 = start - last_start_;
        const std::uint64_t f1 = zigzag(static_cast<std::int64_t>(span.line) - last_span_.line);
        const std::uint64_t f2 = zigzag(static_cast<std::int64_t>(span.column) - last_span_.column);
        const std::uint64_t f3 = zigzag(static_cast<std::int64_t>(span.end_line) - span.line);
        const std::uint64_t f4 = zigzag(static_cast<std::int64_t>(span.end_column) - span.column);
        if (((f0 | f1 | f2 | f3 | f4) >= 0x80) | (count_ % kMarkEvery == 0) | (used_ + 8 > bytes_.size())) [[unlikely]] {
            append_slow(start, span);
            return;
        }
        unsigned char* p = bytes_.data() + used_;
        if constexpr (std::endian::native == std::endian::little) {
            const std::uint64_t word = f0 | f1 << 8 | f2 << 16 | f3 << 24 | f4 << 32;
            std::memcpy(p, &word, sizeof word);  // the 3 bytes past the run are room
        } else {
            for (std::uint64_t f : {f0, f1, f2, f3, f4}) *p++ = static_cast<unsigned char>(f);
        }
        used_ += 5;
        last_start_ = start;
        last_span_ = span;
        ++count_;
    }

    std::uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Room for runs taking `bytes` bytes in all, so that a long log does not grow by copying.
    void reserve(std::size_t bytes) { bytes_.reserve(bytes); }
    const Span& last_span() const { return last_span_; }
    void clear() { *this = SpanRunLog{}; }

    // Calls f(start, span) for every run, in order.
    template <class F>
    void for_each(F&& f) const {
        std::uint64_t start = 0;
        Span span{};
        const unsigned char* p = bytes_.data();
        for (std::uint64_t i = 0; i < count_; ++i) {
            next(p, start, span);
            f(start, span);
        }
    }

    // The span of the last run that starts at or before `address`; unknown if there is none.
    Span find(std::uint64_t address) const {
        // Decoded from the last mark at or before `address`, or from the first run.
        auto mark = std::upper_bound(marks_.begin(), marks_.end(), address,
                                     [](std::uint64_t a, const Mark& m) { return a < m.start; });
        const unsigned char* p = bytes_.data();
        std::uint64_t start = 0;
        Span span{};
        std::uint64_t index = 0;
        if (mark != marks_.begin()) {
            --mark;
            index = static_cast<std::uint64_t>(mark - marks_.begin() + 1) * kMarkEvery;
            p += mark->offset;
            start = mark->prev_start;
            span = mark->prev_span;
        }
        Span found{};
        for (; index < count_; ++index) {
            next(p, start, span);
            if (start > address) break;
            found = span;
        }
        return found;
    }

private:
    struct Mark {
        std::uint64_t start;       // the address of the run the mark stands at
        std::size_t offset;        // where that run's bytes begin
        std::uint64_t prev_start;  // what the run is encoded against
        Span prev_span;
    };

    static std::uint64_t zigzag(std::int64_t v) {
        return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
    }
    static std::int64_t unzigzag(std::uint64_t v) {
        return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
    }
    static constexpr std::size_t kMaxVarint = 10;  // 64 bits, 7 to a byte
    static constexpr std::size_t kMaxRun = 5 * kMaxVarint;
    // The bytes past `used_` are room already cleared, so that a run is written in place without
    // growing the vector byte by byte. The room is cleared a page's worth at a time: cleared
    // bytes are touched, and clearing a whole reserve at once would make it resident before it is
    // used.
    [[gnu::noinline]] void append_slow(std::uint64_t start, const Span& span) {
        const std::uint64_t fields[] = {
            start - last_start_,
            zigzag(static_cast<std::int64_t>(span.line) - last_span_.line),
            zigzag(static_cast<std::int64_t>(span.column) - last_span_.column),
            zigzag(static_cast<std::int64_t>(span.end_line) - span.line),
            zigzag(static_cast<std::int64_t>(span.end_column) - span.column),
        };
        // No mark for the first run: a search before the first mark starts from the beginning
        // (and a short log, a group's, needs none at all).
        if (count_ != 0 && count_ % kMarkEvery == 0) marks_.push_back(Mark{start, used_, last_start_, last_span_});
        if (used_ + kMaxRun > bytes_.size()) {
            // Doubled as a vector grows run by run, so that a large log takes as much memory.
            if (used_ + kMaxRun > bytes_.capacity()) bytes_.reserve(std::max<std::size_t>(2 * bytes_.capacity(), 80));
            bytes_.resize(std::min(bytes_.capacity(), used_ + kMaxRun + 4096));
        }
        unsigned char* p = bytes_.data() + used_;
        for (std::uint64_t f : fields) p = put(p, f);
        used_ = static_cast<std::size_t>(p - bytes_.data());
        last_start_ = start;
        last_span_ = span;
        ++count_;
    }
    static unsigned char* put(unsigned char* p, std::uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<unsigned char>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<unsigned char>(v);
        return p;
    }
    static std::uint64_t get(const unsigned char*& p) {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = *p++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    static void next(const unsigned char*& p, std::uint64_t& start, Span& span) {
        start += get(p);
        const auto line = static_cast<std::uint32_t>(span.line + unzigzag(get(p)));
        const auto column = static_cast<std::uint32_t>(span.column + unzigzag(get(p)));
        span.line = line;
        span.column = column;
        span.end_line = static_cast<std::uint32_t>(line + unzigzag(get(p)));
        span.end_column = static_cast<std::uint32_t>(column + unzigzag(get(p)));
    }

    std::vector<unsigned char> bytes_;  // the runs in [0, used_), then cleared room
    std::size_t used_ = 0;
    std::vector<Mark> marks_;
    std::uint64_t count_ = 0;
    std::uint64_t last_start_ = 0;
    Span last_span_{};
};

// Where each instruction of a program came from in the source. Consecutive instructions of one
// construct share a span, so the table keeps one entry per run of equal spans; a call list
// (parallel, race) also keeps the span of each of its calls. Nothing reads it while a program
// runs: it is searched only when an error is built, so it costs the dispatch loop nothing.
class LineTable {
public:
    // One span per instruction, in address order.
    static LineTable from_spans(const std::vector<Span>& spans) {
        LineTable t;
        for (std::size_t a = 0; a < spans.size(); ++a) t.append_run(a, spans[a]);
        t.size_ = spans.size();
        return t;
    }

    // Built run by run instead: `span` from address `start` on (starts ascending); a run with the
    // span of the run before it adds nothing, so the table is the same as from_spans makes.
    // `size` is the number of instructions covered.
    void append_run(std::uint64_t start, const Span& span) {
        if (segments_.empty()) segments_.push_back(Segment{0, {}});
        SpanRunLog& runs = segments_.back().runs;
        if (!runs.empty() && runs.last_span() == span) return;
        runs.append(start, span);
    }
    // Or, after the runs above, the runs of the code laid out from `base` on, their starts
    // relative to it, taken over as they are (a large program's main code is not encoded twice).
    void append_segment(std::uint64_t base, SpanRunLog runs) {
        if (!runs.empty()) segments_.push_back(Segment{base, std::move(runs)});
    }
    void set_size(std::uint64_t size) { size_ = size; }

    // Every run in address order, as from_spans would have kept them: f(start, span).
    template <class F>
    void for_each_run(F&& f) const {
        bool any = false;
        Span previous{};
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            const Segment& seg = segments_[i];
            bool first = true;
            seg.runs.for_each([&](std::uint64_t start, const Span& span) {
                // Where two pieces meet, a run that repeats the span before it is no run.
                const bool repeat = first && i > 0 && any && span == previous;
                first = false;
                if (repeat) return;
                f(seg.base + start, span);
                any = true;
                previous = span;
            });
        }
    }
    std::uint64_t run_count() const {
        std::uint64_t n = 0;
        for_each_run([&n](std::uint64_t, const Span&) { ++n; });
        return n;
    }

    // The spans of the calls listed by the call-list instruction at `address` (added in address
    // order).
    void add_entries(std::uint64_t address, std::vector<Span> calls) {
        entries_.emplace_back(address, std::move(calls));
    }

    // The span of the instruction at `address`; unknown past the end or for an empty table.
    Span at(std::uint64_t address) const {
        if (address >= size_) return {};
        auto seg = std::upper_bound(segments_.begin(), segments_.end(), address,
                                    [](std::uint64_t a, const Segment& s) { return a < s.base; });
        if (seg == segments_.begin()) return {};
        --seg;
        return seg->runs.find(address - seg->base);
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

    struct Segment {
        std::uint64_t base;  // the runs' starts are relative to it
        SpanRunLog runs;
    };

    std::uint64_t size_ = 0;
    std::vector<Segment> segments_;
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
