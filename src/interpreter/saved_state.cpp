// Saving an interpreter between passes and restoring it, possibly in another process on another
// machine. The format is described in docs/saved-state.md; this file is its one implementation.
//
// The reader trusts nothing: every count is checked against the bytes that remain before
// anything is allocated for it, every address against the program, and the strand tree is read
// without recursion, so that a damaged or hostile input ends in an error naming the problem.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/errors.h"
#include "common/host_call.h"
#include "interpreter/context.h"
#include "interpreter/machine.h"

namespace vesk {

namespace {

constexpr unsigned char kMagic[8] = {0x89, 'V', 'E', 'S', 'K', '\r', '\n', 0x1A};
constexpr std::uint32_t kVersion = 3;  // 2: the slot names; 3: the strands' ids
constexpr std::size_t kHeaderSize = 36;  // magic, version, total length, checksum, fingerprint
constexpr std::size_t kChecksumAt = 20;

// Value tags.
constexpr std::uint8_t kNil = 0, kFalse = 1, kTrue = 2, kNumber = 3, kString = 4;
// Strand flags.
constexpr std::uint8_t kActive = 1, kKindShift = 1, kKindMask = 3 << kKindShift, kProxy = 8, kWaiting = 16,
                       kYielded = 32;
constexpr std::uint8_t kKnownFlags = kActive | kKindMask | kProxy | kWaiting | kYielded;

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
// Every text of a state becomes a name or a string that the host reads as text: the checksum
// says the bytes are the ones written, not that a writer wrote sound ones.
bool is_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) n = 1;
        else if (c == 0xE0) n = 2, low = 0xA0;
        else if (c == 0xED) n = 2, high = 0x9F;
        else if (c >= 0xE1 && c <= 0xEF) n = 2;
        else if (c == 0xF0) n = 3, low = 0x90;
        else if (c == 0xF4) n = 3, high = 0x8F;
        else if (c >= 0xF1 && c <= 0xF3) n = 3;
        else return false;
        if (static_cast<std::size_t>(end - p) <= n || p[1] < low || p[1] > high) return false;
        for (std::size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// 64-bit FNV-1a: every single-byte change changes the result (each step is a bijection).
std::uint64_t fnv1a(const unsigned char* p, std::size_t n, std::uint64_t h = 0xcbf29ce484222325ULL) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::uint64_t checksum_of(std::string_view data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    static constexpr unsigned char zeros[8] = {};
    std::uint64_t h = fnv1a(p, kChecksumAt);
    h = fnv1a(zeros, 8, h);
    return fnv1a(p + kChecksumAt + 8, data.size() - kChecksumAt - 8, h);
}

Error damaged(std::string_view what) {
    return errors::saved_state("Saved state is damaged (" + std::string(what) + ")");
}
Error truncated() { return errors::saved_state("Saved state is truncated"); }

// ---- writing -----------------------------------------------------------------------------

class Writer {
public:
    std::string out;

    void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
    void fixed(std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    }
    void signed_varint(std::int64_t v) {
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void text(std::string_view s) {
        varint(s.size());
        out.append(s);
    }
    void value(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Nil: u8(kNil); break;
            case Value::Kind::Bool: u8(v.boolean() ? kTrue : kFalse); break;
            case Value::Kind::Number:
                u8(kNumber);
                fixed(std::bit_cast<std::uint64_t>(v.number()), 8);
                break;
            case Value::Kind::String:
                u8(kString);
                text(v.string());
                break;
        }
    }
    void span(const Span& s) {
        varint(s.line);
        varint(s.column);
        varint(s.end_line);
        varint(s.end_column);
    }
};

// ---- reading -----------------------------------------------------------------------------

// Reads from a byte range. The first problem is kept and every later read yields zero, so that
// callers check once per record rather than after every field.
class Reader {
public:
    explicit Reader(std::string_view data)
        : p_(reinterpret_cast<const unsigned char*>(data.data())), end_(p_ + data.size()) {}

    bool ok() const { return !problem_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    Error problem() const { return *problem_; }
    void fail(Error e) {
        if (!problem_) problem_ = std::move(e);
        p_ = end_;
    }

    std::uint8_t u8() {
        if (p_ == end_) return fail(truncated()), 0;
        return *p_++;
    }
    std::uint64_t fixed(int bytes) {
        if (left() < static_cast<std::size_t>(bytes)) return fail(truncated()), 0;
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += bytes;
        return v;
    }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ == end_) return fail(truncated()), 0;
            const std::uint8_t b = *p_++;
            if (shift == 63 && b > 1) return fail(damaged("number too large")), 0;
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return fail(damaged("number too large")), 0;
    }
    std::int64_t signed_varint() {
        const std::uint64_t u = varint();
        return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
    }
    // A count of things that take at least `each` bytes apiece: never more than the bytes left
    // can hold, so that nothing is reserved or looped over for a count the input cannot back.
    std::size_t count(std::size_t each, std::string_view what) {
        const std::uint64_t n = varint();
        if (n > left() / each) return fail(damaged(what)), 0;
        return static_cast<std::size_t>(n);
    }
    std::string_view bytes(std::size_t n) {
        if (left() < n) return fail(truncated()), std::string_view{};
        std::string_view s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }
    std::string text() {
        const std::uint64_t n = varint();
        if (n > left()) return fail(truncated()), std::string{};
        const std::string_view t = bytes(static_cast<std::size_t>(n));
        if (!is_utf8(t)) return fail(damaged("text that is not UTF-8")), std::string{};
        return std::string(t);
    }
    // A length-prefixed section.
    std::string_view section() {
        const std::uint64_t n = fixed(8);
        if (n > left()) return fail(truncated()), std::string_view{};
        return bytes(static_cast<std::size_t>(n));
    }
    Value value() {
        switch (u8()) {
            case kNil: return Value();
            case kFalse: return Value(false);
            case kTrue: return Value(true);
            case kNumber: return Value(std::bit_cast<double>(fixed(8)));
            case kString: return Value(text());
            default: fail(damaged("value")); return Value();
        }
    }
    Span span() {
        Span s;
        s.line = narrow32();
        s.column = narrow32();
        s.end_line = narrow32();
        s.end_column = narrow32();
        return s;
    }

private:
    std::uint32_t narrow32() {
        const std::uint64_t v = varint();
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail(damaged("position")), 0;
        return static_cast<std::uint32_t>(v);
    }

    const unsigned char* p_;
    const unsigned char* end_;
    std::optional<Error> problem_;
};

// ---- the program -------------------------------------------------------------------------

void write_op(Writer& w, const Op& op) {
    w.u8(static_cast<std::uint8_t>(op.code));
    switch (operand_shape(op.code)) {
        case OperandShape::None: break;
        case OperandShape::Slot: w.varint(op.slot()); break;
        case OperandShape::Offset: w.signed_varint(op.offset()); break;
        case OperandShape::Name:
        case OperandShape::Label: w.text(op.name()); break;
        case OperandShape::Constant: w.value(op.value()); break;
        case OperandShape::Call:
            w.text(op.name());
            w.varint(op.arity());
            break;
        case OperandShape::CallList:
            w.varint(op.calls().size());
            for (const CallTarget& c : op.calls()) {
                w.text(c.name);
                w.varint(c.arity);
            }
            break;
    }
}

Op read_op(Reader& r) {
    const std::uint8_t code = r.u8();
    if (code >= kOpCount) {
        r.fail(damaged("instruction"));
        return Op();
    }
    Op op(static_cast<OpCode>(code));
    switch (operand_shape(op.code)) {
        case OperandShape::None: break;
        case OperandShape::Slot: op.slot_ref() = r.varint(); break;
        case OperandShape::Offset: op.offset_ref() = r.signed_varint(); break;
        case OperandShape::Name:
        case OperandShape::Label: op.set_name(r.text()); break;
        case OperandShape::Constant: op.value_ref() = r.value(); break;
        case OperandShape::Call:
            op.set_name(r.text());
            op.arity_ref() = r.varint();
            break;
        case OperandShape::CallList: {
            const std::size_t n = r.count(2, "call list");
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                CallTarget c;
                c.name = r.text();
                c.arity = r.varint();
                op.calls_ref().push_back(std::move(c));
            }
            break;
        }
    }
    return op;
}

}  // namespace

// ---- save --------------------------------------------------------------------------------

Result<std::string> Machine::save() {
    return guard_allocation([&] { return save_unguarded(); });
}

Result<std::string> Machine::save_unguarded() {
    auto state = read_state();
    if (!state) return fail(state.error());
    if (auto s = refuse_reentry(); !s) return fail(s.error());
    if (*state == InternalState::Ending) return fail(errors::interpreter_active());

    Writer program;
    program.varint(program_.size());
    for (const Op& op : program_) write_op(program, op);
    program.varint(lines_.size_);
    program.varint(lines_.run_count());
    std::uint64_t previous = 0;
    lines_.for_each_run([&](std::uint64_t start, const Span& span) {
        program.varint(start - previous);
        program.span(span);
        previous = start;
    });
    program.varint(lines_.entries_.size());
    for (const auto& [address, spans] : lines_.entries_) {
        program.varint(address);
        program.varint(spans.size());
        for (const Span& s : spans) program.span(s);
    }
    const auto names = [&](const std::vector<std::string>& list) {
        program.varint(list.size());
        for (const std::string& n : list) program.text(n);
    };
    program.varint(lines_.scopes_.size());
    std::uint64_t scope_end = 0;
    for (const LineTable::Scope& scope : lines_.scopes_) {
        program.varint(scope.first - scope_end);
        program.varint(scope.last - scope.first);
        names(scope.names);
        scope_end = scope.last;
    }
    names(lines_.main_names_);

    // A run whose last pass failed continues as run() would continue it: as Suspended.
    InternalState saved_state = *state == InternalState::Active ? InternalState::Suspended : *state;
    if (saved_state == InternalState::Unstarted) saved_state = restored_state_;  // not yet run again
    Writer strands;
    strands.out.reserve(64);
    strands.u8(static_cast<std::uint8_t>(saved_state));
    strands.varint(callable_index_);
    strands.varint(last_strand_id_);
    std::unordered_map<const ExecutionContext*, const PendingCall*> pending;
    for (const PendingCall& p : pending_calls_) pending.emplace(p.context, &p);
    std::vector<const ExecutionContext*> work{root_.get()};
    while (!work.empty()) {
        const ExecutionContext& c = *work.back();
        work.pop_back();
        // A call that failed is over; the strand went on past it.
        const bool waiting = c.call.running() || c.call.state == CallState::Pending;
        Value progress;
        if (c.call.running()) {
            const std::string_view name = c.ip < program_.size() ? std::string_view(program_[c.ip].name()) : "";
            auto saved = guard_host("save", "action", name, [&] { return c.call.callable->save(); });
            if (!saved) {
                Error e = std::move(saved.error());
                locate(e, c, c.ip);
                return fail(std::move(e));
            }
            progress = std::move(*saved);
        } else if (auto p = pending.find(&c); waiting && p != pending.end()) {
            progress = p->second->saved;
        }
        strands.varint(c.ip);
        strands.u8(static_cast<std::uint8_t>((c.active ? kActive : 0) |
                                             (static_cast<std::uint8_t>(c.dependency_type) << kKindShift) |
                                             (c.native_proxy ? kProxy : 0) | (waiting ? kWaiting : 0) |
                                             (c.yielded ? kYielded : 0)));
        strands.varint(c.id);
        const auto traced = traced_lines_.find(c.id);
        strands.varint(traced == traced_lines_.end() ? 0 : traced->second);
        strands.varint(c.origin == ExecutionContext::kNoOrigin ? 0 : std::uint64_t{c.origin} + 1);
        strands.varint(c.branch);
        strands.varint(c.stack.size());
        for (const Value& v : c.stack) strands.value(v);
        strands.varint(c.call_stack.size());
        for (const StackFrame& f : c.call_stack) {
            strands.varint(f.return_addr);
            strands.varint(f.stack_offset);
        }
        if (waiting) {
            strands.varint(c.call.key);
            strands.varint(c.call.args.size());
            for (const Value& v : c.call.args) strands.value(v);
            strands.value(progress);
        }
        strands.varint(c.dependencies.size());
        for (auto d = c.dependencies.rbegin(); d != c.dependencies.rend(); ++d) work.push_back(d->get());
    }

    Writer out;
    out.out.reserve(kHeaderSize + 16 + program.out.size() + strands.out.size());
    out.out.append(reinterpret_cast<const char*>(kMagic), sizeof kMagic);
    out.fixed(kVersion, 4);
    out.fixed(kHeaderSize + 16 + program.out.size() + strands.out.size(), 8);
    out.fixed(0, 8);  // the checksum, filled in last
    out.fixed(fnv1a(reinterpret_cast<const unsigned char*>(program.out.data()), program.out.size()), 8);
    out.fixed(program.out.size(), 8);
    out.out.append(program.out);
    out.fixed(strands.out.size(), 8);
    out.out.append(strands.out);
    std::uint64_t sum = checksum_of(out.out);
    for (int i = 0; i < 8; ++i) out.out[kChecksumAt + i] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    return std::move(out.out);
}

// ---- restore -----------------------------------------------------------------------------

Result<Machine> Machine::restore(std::string_view data, std::size_t memory_limit) {
    return guard_allocation([&] { return restore_unguarded(data, memory_limit); });
}

Result<Machine> Machine::restore_unguarded(std::string_view data, std::size_t memory_limit) {
    // The header: what the input is, then whether it is whole and intact.
    const std::size_t magic_seen = std::min(data.size(), sizeof kMagic);
    if (std::memcmp(data.data(), kMagic, magic_seen) != 0)
        return fail(errors::saved_state("Saved state is not a saved Vesk interpreter (magic number)"));
    if (data.size() < kHeaderSize + 16) return fail(truncated());
    Reader header(data.substr(sizeof kMagic));
    const std::uint64_t version = header.fixed(4);
    if (version > kVersion)
        return fail(errors::saved_state("Saved state is of a newer format (version " + std::to_string(version) +
                                "; this build reads version " + std::to_string(kVersion) + " and older)"));
    if (version == 0) return fail(damaged("version"));
    const std::uint64_t total = header.fixed(8);
    if (total > data.size()) return fail(truncated());
    if (total < data.size()) return fail(damaged("length"));
    if (header.fixed(8) != checksum_of(data)) return fail(damaged("checksum"));
    const std::uint64_t fingerprint = header.fixed(8);

    Reader body(data.substr(kHeaderSize));
    const std::string_view program_bytes = body.section();
    const std::string_view strand_bytes = body.section();
    if (!body.ok()) return fail(body.problem());
    if (body.left() != 0) return fail(damaged("length"));
    if (fnv1a(reinterpret_cast<const unsigned char*>(program_bytes.data()), program_bytes.size()) != fingerprint)
        return fail(damaged("program fingerprint"));

    // The program.
    Reader r(program_bytes);
    std::vector<Op> code;
    const std::size_t ops = r.count(1, "instruction count");
    code.reserve(ops);
    for (std::size_t i = 0; i < ops && r.ok(); ++i) code.push_back(read_op(r));
    LineTable lines;
    lines.size_ = r.varint();
    SpanRunLog read_runs;
    const std::size_t runs = r.count(5, "line table");
    std::uint64_t previous = 0;
    for (std::size_t i = 0; i < runs && r.ok(); ++i) {
        const std::uint64_t step = r.varint();
        const std::uint64_t start = i ? previous + step : step;
        if ((i && (step == 0 || start < step)) || (!i && start != 0) || start >= lines.size_) r.fail(damaged("line table"));
        const Span span = r.span();
        if (!r.ok()) break;
        read_runs.append(start, span);  // as written, even a run that repeats its predecessor
        previous = start;
    }
    if (lines.size_ != 0 && (lines.size_ != code.size() || read_runs.empty())) r.fail(damaged("line table"));
    lines.append_segment(0, std::move(read_runs));
    const std::size_t entries = r.count(2, "line table");
    for (std::size_t i = 0; i < entries && r.ok(); ++i) {
        const std::uint64_t address = r.varint();
        if (i && address <= lines.entries_.back().first) r.fail(damaged("line table"));
        std::vector<Span> spans;
        const std::size_t n = r.count(4, "line table");
        for (std::size_t k = 0; k < n && r.ok(); ++k) spans.push_back(r.span());
        lines.entries_.emplace_back(address, std::move(spans));
    }
    if (version >= 2) {  // version 1 has no slot names: inspection shows "#0", "#1", ...
        const auto names = [&] {
            std::vector<std::string> list;
            const std::size_t n = r.count(1, "slot names");
            list.reserve(n);
            for (std::size_t i = 0; i < n && r.ok(); ++i) list.push_back(r.text());
            return list;
        };
        const std::size_t scopes = r.count(3, "slot names");
        std::uint64_t scope_end = 0;
        for (std::size_t i = 0; i < scopes && r.ok(); ++i) {
            const std::uint64_t gap = r.varint();
            const std::uint64_t length = r.varint();
            if (gap > code.size() - scope_end || length > code.size() - scope_end - gap) {
                r.fail(damaged("slot names"));
                break;
            }
            const std::uint64_t first = scope_end + gap;
            scope_end = first + length;
            lines.scopes_.push_back(LineTable::Scope{first, scope_end, names()});
        }
        lines.main_names_ = names();
    }
    if (r.ok() && r.left() != 0) r.fail(damaged("program"));
    if (!r.ok()) return fail(r.problem());

    Machine interp(std::move(code));
    interp.lines_ = std::move(lines);
    const std::size_t size = interp.program_.size();

    // The strands, in the order they were written: each one, then its branches.
    Reader s(strand_bytes);
    const std::uint8_t state = s.u8();
    if (state != static_cast<std::uint8_t>(InternalState::Unstarted) &&
        state != static_cast<std::uint8_t>(InternalState::Suspended) &&
        state != static_cast<std::uint8_t>(InternalState::Finished))
        s.fail(damaged("interpreter state"));
    const std::uint64_t index = s.varint();
    if (index > std::numeric_limits<std::uint32_t>::max()) s.fail(damaged("call count"));
    interp.callable_index_ = static_cast<std::uint32_t>(index);
    // The strands keep their ids, and new ones go on from the saved run's count, so that traces
    // and inspection of the restored run join up with the saved run's. Older states had none:
    // their strands are numbered anew, in the order they are read.
    const bool with_ids = version >= 3;
    const std::uint64_t last_id = with_ids ? s.varint() : 0;
    std::unordered_set<std::uint64_t> ids;

    // What the strands read so far will count in memory() (a lower bound: a branch list's room may
    // come out larger), checked as they are read so that a large input stops early. The native
    // calls' start values are not counted there, as in a running interpreter.
    std::size_t memory = 0;
    // Reads one strand; null (with the problem kept in `s`) when it is not a sound one.
    const auto read_strand = [&](bool is_root, std::size_t& branches) -> std::unique_ptr<ExecutionContext> {
        const std::uint64_t ip = s.varint();
        const std::uint8_t flags = s.u8();
        const std::uint64_t id = with_ids ? s.varint() : ++interp.last_strand_id_;
        const std::uint64_t traced_line = with_ids ? s.varint() : 0;
        if (id == 0 || id > std::max(last_id, interp.last_strand_id_) || !ids.insert(id).second ||
            traced_line > std::numeric_limits<std::uint32_t>::max())
            return s.fail(damaged("strand id")), nullptr;
        const std::uint64_t origin = s.varint();
        const std::uint64_t branch = s.varint();
        if (ip > size || (flags & ~kKnownFlags) || ((flags & kKindMask) >> kKindShift) > 2 || origin > size ||
            origin > ExecutionContext::kNoOrigin || branch >= ExecutionContext::kNoOrigin ||
            (is_root && (origin != 0 || branch != 0)))
            return s.fail(damaged("strand")), nullptr;
        auto c = std::make_unique<ExecutionContext>(static_cast<std::size_t>(ip));
        c->id = id;
        if (traced_line) interp.traced_lines_.emplace(id, static_cast<std::uint32_t>(traced_line));
        c->active = flags & kActive;
        c->yielded = flags & kYielded;
        c->dependency_type = static_cast<GroupKind>((flags & kKindMask) >> kKindShift);
        c->native_proxy = flags & kProxy;
        c->origin = origin == 0 ? ExecutionContext::kNoOrigin : static_cast<std::uint32_t>(origin - 1);
        c->branch = static_cast<std::uint32_t>(branch);
        const std::size_t values = s.count(1, "stack");
        for (std::size_t i = 0; i < values && s.ok(); ++i) {
            c->stack.push_back(s.value());
            memory += heap_bytes(c->stack.back());
        }
        const std::size_t frames = s.count(2, "call stack");
        c->call_stack.reserve(frames);
        // A frame may begin above the top of its stack (a failed instruction popped what the frame
        // had): the interpreter checks every slot it reaches, so any offset is sound.
        for (std::size_t i = 0; i < frames && s.ok(); ++i) {
            const std::uint64_t ret = s.varint();
            const std::uint64_t at = s.varint();
            if (ret > size) return s.fail(damaged("call stack")), nullptr;
            c->call_stack.push_back(StackFrame{static_cast<std::size_t>(ret), static_cast<std::size_t>(at)});
        }
        if (flags & kWaiting) {
            const std::uint64_t key = s.varint();
            const Op* call = ip < size ? &interp.program_[ip] : nullptr;
            if (!c->active || key >= index || !call || call->code != OpCode::Call ||
                interp.groups_.contains(call->name()))
                return s.fail(damaged("native call")), nullptr;
            const std::size_t argc = s.count(1, "native call");
            StartValues args(argc);
            for (std::size_t i = 0; i < argc && s.ok(); ++i) args.data()[i] = s.value();
            c->call.args = std::move(args);
            c->call.key = static_cast<std::uint32_t>(key);
            c->call.state = CallState::Pending;
            interp.pending_calls_.push_back(PendingCall{c.get(), c->call.key, s.value()});
        }
        branches = s.count(5, "branches");
        if (branches && (flags & kWaiting)) return s.fail(damaged("strand")), nullptr;
        memory = plus(memory, plus(own_bytes(*c), SmallList<std::unique_ptr<ExecutionContext>>::block_size(branches)));
        if (memory_limit && memory > memory_limit) {
            // The hook for the interpreter's memory limit: a restore may not take more than it.
            s.fail(errors::saved_state("Saved state needs more memory than the limit allows"));
            return nullptr;
        }
        // Room for exactly its branches (their count is bounded by what the data holds), as the
        // running interpreter had when it started them.
        if (branches) c->dependencies.reserve(branches);
        return c;
    };

    std::size_t branches = 0;
    auto root = read_strand(true, branches);
    if (!root) return fail(s.problem());
    struct Open {
        ExecutionContext* context;
        std::size_t branches_left;
    };
    std::vector<Open> open{{root.get(), branches}};
    while (!open.empty() && s.ok()) {
        if (open.back().branches_left == 0) {
            open.pop_back();
            continue;
        }
        --open.back().branches_left;
        ExecutionContext* parent = open.back().context;
        auto child = read_strand(false, branches);
        if (!child) break;
        ExecutionContext* raw = child.get();
        parent->add_dependency(std::move(child));
        open.push_back({raw, branches});
    }
    if (s.ok() && s.left() != 0) s.fail(damaged("strands"));
    if (!s.ok()) return fail(s.problem());
    // In the order the calls were started (their keys): they are resumed, and announced to a
    // trace hook, in that order, and inspection finds a strand's by its key. Two running calls
    // under one key would share a callable: sorted, equal keys are neighbours.
    auto& pending = interp.pending_calls_;
    // Written in the order of the strands, which is mostly the order they started their calls in.
    const auto by_key = [](const PendingCall& a, const PendingCall& b) { return a.key < b.key; };
    if (!std::is_sorted(pending.begin(), pending.end(), by_key)) std::sort(pending.begin(), pending.end(), by_key);
    if (std::adjacent_find(pending.begin(), pending.end(), [](const PendingCall& a, const PendingCall& b) {
            return a.key == b.key;
        }) != pending.end())
        return fail(damaged("native call"));

    interp.last_strand_id_ = std::max(interp.last_strand_id_, last_id);

    // The restored strands count in the interpreter's memory as the saving run counted them
    // (their native calls' start values included): each is charged as it joins the meter, so
    // that the count stays right if a walk runs out. The list of calls to resume stands for the
    // callables the host makes for them at the first pass, which are the host's and not counted.
    interp.root_ = std::move(root);  // the constructor's empty root gives its bytes back
    std::vector<ExecutionContext*> walk{interp.root_.get()};
    while (!walk.empty()) {
        ExecutionContext* c = walk.back();
        walk.pop_back();
        c->meter = interp.meter_.get();
        interp.recharge(*c);
        for (const Value& v : c->stack) interp.meter_->add(heap_bytes(v));
        for (auto& d : c->dependencies) walk.push_back(d.get());
    }
    // The limit given to restore bounds the run that goes on as well.
    if (memory_limit) {
        if (interp.memory() > memory_limit)
            return fail(errors::saved_state("Saved state needs more memory than the limit allows"));
        if (auto set = interp.set_limits(Limits{std::nullopt, memory_limit}); !set) return fail(set.error());
    }
    interp.restored_state_ = static_cast<InternalState>(state);
    // Unstarted either way: the host registers on it, and the first pass verifies and resumes.
    return interp;
}

Status Machine::resume_calls(bool for_end) {
    std::size_t done = 0;
    Status outcome;
    for (; done < pending_calls_.size(); ++done) {
        PendingCall& p = pending_calls_[done];
        ExecutionContext& c = *p.context;
        const std::string& name = program_[c.ip].name();
        auto it = callables_.find(name);
        if (it == callables_.end()) {
            if (for_end) {  // nothing to terminate
                end_call(c);
                continue;
            }
            Error e = errors::unregistered_callable(c.ip, name);
            locate(e, c, c.ip);
            outcome = fail(tell_failure(c, std::move(e), c.ip));
            break;
        }
        std::vector<Value> args(c.call.args.begin(), c.call.args.end());
        auto callable = guard_host("resume", "action", name, [&] { return it->second->resume(std::move(args), p.saved); });
        if (callable && !*callable) callable = fail(Error::invalid_callable("nothing"));
        if (!callable) {
            Error e = std::move(callable.error());
            locate(e, c, c.ip);
            outcome = fail(tell_failure(c, std::move(e), c.ip, name, c.call.args));
            break;
        }
        resume_call(c, std::move(*callable));
        // The call goes on in this process: a trace of the restored run tells of it as the
        // uninterrupted run's trace did, so that a finish or terminate has its start.
        if (trace_hook_) [[unlikely]] {
            auto told = call_trace(c, TraceEvent{TraceKind::Start, c.id, c.ip, name, c.call.args});
            if (!told) {
                ++done;  // it runs all the same: the next attempt does not resume it twice
                failure_told_ = true;
                locate(told.error(), c, c.ip);
                outcome = fail(std::move(told.error()));
                break;
            }
        }
    }
    // Those resumed are running now; the others wait for the next attempt.
    pending_calls_.erase(pending_calls_.begin(), pending_calls_.begin() + static_cast<std::ptrdiff_t>(done));
    if (pending_calls_.empty()) std::vector<PendingCall>().swap(pending_calls_);
    return outcome;
}

}  // namespace vesk
