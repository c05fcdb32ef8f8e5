/*
 * Encodes a C++ host's run as a tape of framed, checksummed records: the helpers turn varints,
 * values, trace events and pass payloads into bytes, and put_record frames a payload with its
 * length and CRC-32. Recorder::create writes the file head, a JSON header and a first keyframe
 * holding the interpreter's saved state, then installs Recorder::hook as the trace hook. The hook
 * appends each host event to events_. Each run() or stop() then closes a pass, moving those events
 * into a 'P' record in out_, and take() hands out_ over.
 */
#include "interpreter/tape.h"

#include <array>
#include <bit>
#include <cmath>
#include <new>
#include <utility>

#include "common/errors.h"
#include "interpreter/internals.h"

namespace vesk::tape {

namespace {

// An event carrying this address takes its line from the tracing context's current ip instead.
constexpr std::size_t kNoAddress = static_cast<std::size_t>(-1);

// Zlib's CRC-32 (reflected, polynomial 0xEDB88320), which the Python reader checks.
constexpr auto kCrcTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Each entry is its index put through eight shift-and-xor rounds, so that crc32 can
        // consume one byte per lookup.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}();

// Little-endian, so 1 becomes the bytes 01 00 00 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t line_of(const Machine& machine, const TraceEvent& e) {
    // With no address of its own, the event relies on tracing() giving a context; lines().at maps
    // the address to its source line.
    const std::size_t address = e.address != kNoAddress ? e.address : machine.tracing()->ip;
    return machine.lines().at(address).line;
}

void put_values(std::string& out, std::span<const Value> values) {
    // The count goes first, so a reader knows how many values follow.
    put_varint(out, values.size());
    for (const Value& v : values) put_value(out, v);
}

// A JSON string, for the header.
void put_json(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            constexpr char kHex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Turns std::bad_alloc from `body` into an OutOfMemory status, so the trace hook and close_pass
// report memory failure instead of throwing; other exceptions are not caught.
template <class F>
Status guarded(F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

}  // namespace

void put_varint(std::string& out, std::uint64_t v) {
    // Seven bits per byte, low bits first, with the high bit marking that more follow: 300 becomes
    // 0xAC 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

// Tag bytes: 0 nil, 1 false, 2 true, 3 raw double, 4 string, 5 zigzag integer.
void put_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Nil: out.push_back(0); return;
        case Value::Kind::Bool: out.push_back(v.boolean() ? 2 : 1); return;
        case Value::Kind::String:
            out.push_back(4);
            put_text(out, v.string());
            return;
        case Value::Kind::Number: {
            const double d = v.number();
            constexpr double kExact = 9007199254740992.0;  // 2^53
            // NaN fails the trunc test and infinities fail the bound. Negative zero would convert
            // to integer 0 and lose its sign, so it takes the 8-byte form.
            if (d == std::trunc(d) && std::fabs(d) < kExact && !(d == 0 && std::signbit(d))) {
                const auto n = static_cast<std::int64_t>(d);
                out.push_back(5);
                // Zigzag maps small magnitudes of either sign to small varints: 3 becomes 6, and
                // -3 becomes (-6 xor -1) = 5.
                put_varint(out, (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
                return;
            }
            out.push_back(3);
            const auto bits = std::bit_cast<std::uint64_t>(d);
            // The double's bit pattern, little-endian.
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
            return;
        }
    }
}

// Only Start, Finish, Terminate, Fail, Get and Set write bytes; every other trace kind writes
// nothing, because a replay regenerates it.
void put_event(std::string& out, const Machine& machine, const TraceEvent& e) {
    switch (e.kind) {
        case TraceKind::Start:
            out.push_back(kStart);
            put_varint(out, e.strand);
            put_varint(out, line_of(machine, e));
            put_text(out, e.name);
            put_values(out, e.values);
            return;
        case TraceKind::Finish:
        case TraceKind::Terminate:
            out.push_back(e.kind == TraceKind::Finish ? kFinish : kTerminate);
            put_varint(out, e.strand);
            return;
        case TraceKind::Fail:
            out.push_back(kFail);
            put_varint(out, e.strand);
            put_varint(out, line_of(machine, e));
            put_text(out, e.name);  // empty: not the action's own failure
            // A reader must check the name's length to know whether a value list follows.
            if (!e.name.empty()) put_values(out, e.values);
            put_text(out, kind_name(e.error->kind()));
            put_text(out, e.error->to_string());
            return;
        case TraceKind::Get:
        case TraceKind::Set:
            out.push_back(e.kind == TraceKind::Get ? kGet : kSet);
            put_varint(out, e.strand);
            put_varint(out, line_of(machine, e));
            put_text(out, e.name);
            // Get and Set carry exactly the value read or written, taken as the first element of
            // values.
            put_value(out, e.values.front());
            return;
        default: return;
    }
}

void put_pass(std::string& out, std::uint64_t number, PassKind kind, Outcome outcome, std::string_view events,
              std::string_view error_kind, std::string_view error, std::string_view why) {
    // Layout: pass number, kind byte, the pass's event bytes length-prefixed, outcome byte, then
    // the error kind and text only for Raised or Interrupted, and the reason only for Stop.
    put_varint(out, number);
    out.push_back(static_cast<char>(kind));
    put_text(out, events);
    out.push_back(static_cast<char>(outcome));
    if (outcome == Outcome::Raised || outcome == Outcome::Interrupted) {
        put_text(out, error_kind);
        put_text(out, error);
    }
    if (kind == PassKind::Stop) put_text(out, why);
}

std::uint32_t crc32(std::string_view data) {
    std::uint32_t c = 0xFFFFFFFFu;
    // The low byte of the running CRC, xored with the data byte, picks the table entry.
    for (const char ch : data) c = kCrcTable[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put_record(std::string& out, char type, std::string_view payload) {
    const std::size_t at = out.size();
    // The length counts the type byte plus the payload, so a 3-byte payload gives 4.
    put_u32(out, static_cast<std::uint32_t>(1 + payload.size()));
    put_u32(out, 0);  // the checksum, once the body is in place
    out.push_back(type);
    out.append(payload);
    // at + 8 skips the length and checksum fields, so the CRC covers the type byte and payload
    // only.
    const std::uint32_t crc = crc32(std::string_view(out).substr(at + 8));
    for (int i = 0; i < 4; ++i) out[at + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

// ---- Recorder --------------------------------------------------------------------------

Result<std::unique_ptr<Recorder>> Recorder::create(Interpreter& interp, std::string_view source) {
    // The state is saved first, so a failed save returns before any hook is installed.
    auto state = interp.save();
    if (!state) return fail(std::move(state.error()));
    try {
        std::unique_ptr<Recorder> r(new Recorder(interp));
        std::string& out = r->out_;
        out.append("\x89VTAP\r\n\x1a", 8);
        put_u32(out, 1);  // the format's version
        std::string header = "{\"version\":1,\"fingerprint\":\"";
        constexpr char kHex[] = "0123456789abcdef";
        // Bytes 28 to 35 of the saved state become 16 hex digits; a shorter state gives fewer.
        for (std::size_t i = 28; i < 36 && i < state->size(); ++i) {
            const auto b = static_cast<unsigned char>((*state)[i]);
            header.push_back(kHex[b >> 4]);
            header.push_back(kHex[b & 0xF]);
        }
        header += "\",\"source\":";
        if (source.empty()) header += "null";
        else put_json(header, source);
        header += ",\"script\":null,\"limits\":{},\"every\":0,\"keep\":null,\"host\":\"C++\"}";
        put_record(out, 'H', header);
        // The first keyframe: no pass done, no action numbered yet (the recorder comes first).
        std::string keyframe;
        constexpr std::string_view kNumbering = R"({"passes":0,"actions":0,"running":{}})";
        // Keyframe payload: a varint 0, the numbering JSON as text, then the raw saved state.
        put_varint(keyframe, 0);
        put_text(keyframe, kNumbering);
        keyframe.append(*state);
        put_record(out, 'K', keyframe);
        // The hook is installed only once the head records exist, so events always follow the
        // first keyframe.
        interp.set_trace(&Recorder::hook, r.get(), false);
        return r;
    } catch (const std::bad_alloc&) {
        return fail(Error::out_of_memory());
    }
}

// Detaches the hook so that the interpreter never calls into a destroyed recorder.
Recorder::~Recorder() { interp_->set_trace(nullptr, nullptr, false); }

Status Recorder::hook(void* recorder, const TraceEvent& e) {
    auto* self = static_cast<Recorder*>(recorder);
    return guarded([&]() -> Status {
        // Events accumulate in events_ until close_pass moves them into a pass record.
        put_event(self->events_, InterpreterInternals::of(*self->interp_), e);
        return {};
    });
}

Status Recorder::close_pass(PassKind kind, const Error* error, bool more, std::string_view why) {
    // Passes are numbered from 1, in the order they close.
    ++passes_;
    return guarded([&]() -> Status {
        // Only a run that reports nothing more is Over; a stop, or a run with more to do, is More,
        // and an error then overrides either.
        Outcome outcome = kind == PassKind::Run && !more ? Outcome::Over : Outcome::More;
        std::string_view error_kind;
        std::string text;
        if (error) {
            outcome = error->kind() == ErrorKind::Interrupted ? Outcome::Interrupted : Outcome::Raised;
            error_kind = kind_name(error->kind());
            text = error->to_string();
        }
        scratch_.clear();
        put_pass(scratch_, passes_, kind, outcome, events_, error_kind, text, why);
        // Clearing here starts the next pass's event list empty.
        events_.clear();
        put_record(out_, 'P', scratch_);
        return {};
    });
}

Result<bool> Recorder::run() {
    Result<bool> more = interp_->run();
    // The pass is recorded whether the run succeeded or failed; a recording failure is returned in
    // place of the run's result.
    if (auto s = close_pass(PassKind::Run, more ? nullptr : &more.error(), more && *more, {}); !s)
        return fail(std::move(s.error()));
    return more;
}

Status Recorder::stop(std::string_view why) {
    Status s = interp_->stop();
    // A stop is recorded as a Stop pass carrying `why`, and the interpreter's own status is
    // returned after it.
    if (auto c = close_pass(PassKind::Stop, s ? nullptr : &s.error(), true, why); !c) return c;
    return s;
}

// Leaves out_ empty, so each call returns only the records added since the previous one.
std::string Recorder::take() { return std::exchange(out_, {}); }

}  // namespace vesk::tape
