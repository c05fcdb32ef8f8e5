// Tapes: the host interactions of a run, encoded as they happen, and the records of a tape file
// (docs/tape.md). Internal: the Python module's recorder and C++ hosts share the encoder here,
// and `Recorder` records a C++ host's run into a tape that `vesk replay` replays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "interpreter/machine.h"
#include "vesk/interpreter.h"

namespace vesk::tape {

// The event tags of a pass's host interactions.
inline constexpr char kStart = 1, kFinish = 2, kFail = 3, kTerminate = 4, kGet = 5, kSet = 6;
// What a pass record says of its pass: a run() or a stop(), and how it ended.
enum class PassKind : std::uint8_t { Run = 0, Stop = 1 };
enum class Outcome : std::uint8_t { More = 0, Over = 1, Raised = 2, Interrupted = 3 };

// Each of these appends to `out` and may throw std::bad_alloc; the callers on the core's side of
// the API catch it.
void put_varint(std::string& out, std::uint64_t v);
void put_text(std::string& out, std::string_view text);
// Values as the saved state writes them, and whole numbers below 2^53 as a zigzag varint.
void put_value(std::string& out, const Value& v);
// The host interaction `e` told by `machine`'s trace hook, if it is one: the script's own
// structure (branches, joins, yields, lines) is not, since a replay makes it again.
void put_event(std::string& out, const Machine& machine, const TraceEvent& e);
// The payload of a pass record (without its type byte).
void put_pass(std::string& out, std::uint64_t number, PassKind kind, Outcome outcome, std::string_view events,
              std::string_view error_kind = {}, std::string_view error = {}, std::string_view why = {});
// A framed record: its body's length and CRC-32, the type byte, the payload.
void put_record(std::string& out, char type, std::string_view payload);
std::uint32_t crc32(std::string_view data);

// Records the passes of an interpreter for a C++ host, as vesk.tape.Recorder does for a Python
// one: create() starts the tape (its file head, a header naming the program and `source`, and the
// interpreter's saved state as the first keyframe); run() and stop() are the interpreter's, each
// recorded as a pass; take() hands over the bytes to append to the file since the last call, so
// that the host writes them where and when it likes (each pass's at its end, against a crash).
// The recorder is the interpreter's trace hook while it lives: a host that traces too calls
// `hook` from its own. Attach it before the first pass, to an interpreter that lives longer.
class Recorder {
public:
    static Result<std::unique_ptr<Recorder>> create(Interpreter& interp, std::string_view source = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    Result<bool> run();
    Status stop(std::string_view why = "stopped");
    std::string take();
    std::uint64_t passes() const { return passes_; }

    static Status hook(void* recorder, const TraceEvent& e);

private:
    explicit Recorder(Interpreter& interp) : interp_(&interp) {}
    Status close_pass(PassKind kind, const Error* error, bool more, std::string_view why);

    Interpreter* interp_;
    std::string events_;   // of the pass running
    std::string out_;      // records not yet taken
    std::string scratch_;  // a pass record's payload, reused
    std::uint64_t passes_ = 0;
};

}  // namespace vesk::tape
