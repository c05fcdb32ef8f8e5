// Recording a C++ host's run on a tape: the records a Python reader checks (frames, checksums,
// pass numbers) and the events of a pass as the format lays them out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fakes.h"
#include "interpreter/tape.h"
#include "vesk/interpreter.h"

namespace vesk {
namespace {

using testing::FakeGenerator;
using testing::Log;

struct Record {
    char type;
    std::string payload;
};

std::uint32_t u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// The records of a whole tape, each checked against its frame.
std::vector<Record> records(std::string_view tape) {
    EXPECT_EQ(tape.substr(0, 8), std::string_view("\x89VTAP\r\n\x1a", 8));
    EXPECT_EQ(u32(tape, 8), 1u);
    std::vector<Record> out;
    std::size_t pos = 12;
    while (pos < tape.size()) {
        const std::uint32_t length = u32(tape, pos);
        EXPECT_LE(pos + 8 + length, tape.size());
        const std::string_view body = tape.substr(pos + 8, length);
        EXPECT_EQ(u32(tape, pos + 4), tape::crc32(body));
        out.push_back({body[0], std::string(body.substr(1))});
        pos += 8 + length;
    }
    return out;
}

// Reads the fields of a pass record, and of its events.
struct Fields {
    std::string_view data;
    std::size_t pos = 0;
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const auto b = static_cast<unsigned char>(data.at(pos++));
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
    }
    char byte() { return data.at(pos++); }
    std::string_view text() {
        const std::size_t n = varint();
        const std::string_view t = data.substr(pos, n);
        pos += n;
        return t;
    }
};

struct Pass {
    std::uint64_t number;
    char kind;
    std::string events;
    char outcome;
    std::string error_kind, error, why;
};

Pass pass_of(const Record& r) {
    EXPECT_EQ(r.type, 'P');
    Fields f{r.payload};
    Pass p{f.varint(), f.byte(), std::string(f.text()), f.byte(), {}, {}, {}};
    if (p.outcome == 2 || p.outcome == 3) {
        p.error_kind = f.text();
        p.error = f.text();
    }
    if (p.kind == 1) p.why = f.text();
    EXPECT_EQ(f.pos, r.payload.size());
    return p;
}

class Speed final : public Prop {
public:
    Result<Value> get() const override { return Value(2.5); }
    Status set(Value) override { return {}; }
    Result<bool> settable() const override { return true; }
};

Interpreter host(std::shared_ptr<Log> log, testing::CallableScript script) {
    auto interp = Interpreter::from_ir("push 1\npush -2\ncall \"move\" 2\nget \"speed\"\nset \"speed\"\nyield");
    EXPECT_TRUE(interp) << interp.error().to_string();
    EXPECT_TRUE(interp->register_callable("move", std::make_unique<FakeGenerator>(log, "move", script)));
    EXPECT_TRUE(interp->register_property("speed", std::make_unique<Speed>()));
    return std::move(*interp);
}

TEST(Tape, TheChecksumIsZlibs) { EXPECT_EQ(tape::crc32("123456789"), 0xCBF43926u); }

TEST(Tape, ARecordedRunHoldsItsPassesAndTheirEvents) {
    auto log = std::make_shared<Log>();
    Interpreter interp = host(log, {.polls_to_finish = 2});
    auto rec = tape::Recorder::create(interp, "move 1 -2;");
    ASSERT_TRUE(rec) << rec.error().to_string();
    std::string file = (*rec)->take();
    for (int i = 0; i < 10; ++i) {
        auto more = (*rec)->run();
        ASSERT_TRUE(more) << more.error().to_string();
        file += (*rec)->take();  // as a host appends each pass's record when it ends
        if (!*more) break;
    }
    auto all = records(file);
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all[0].type, 'H');
    EXPECT_NE(all[0].payload.find("\"source\":\"move 1 -2;\""), std::string::npos);
    EXPECT_EQ(all[1].type, 'K');
    ASSERT_EQ(all.size() - 2, (*rec)->passes());
    std::vector<Pass> passes;
    for (std::size_t i = 2; i < all.size(); ++i) {
        passes.push_back(pass_of(all[i]));
        EXPECT_EQ(passes.back().number, i - 1);  // from 1, in order
    }
    EXPECT_EQ(passes.back().outcome, 1);  // over
    // Pass 1: the start with its values (1 and -2 as zigzag varints), not yet finished.
    Fields e{passes[0].events};
    EXPECT_EQ(e.byte(), tape::kStart);
    e.varint();  // the strand
    e.varint();  // the line (0: not known, as in a program of instructions)
    EXPECT_EQ(e.text(), "move");
    EXPECT_EQ(passes[0].events.substr(e.pos), std::string({2, 5, 2, 5, 3}));
    // Then the finish, the read of 2.5 (a double) and the write of it, in whichever passes.
    std::string later;
    for (std::size_t i = 1; i < passes.size(); ++i) later += passes[i].events;
    Fields f{later};
    EXPECT_EQ(f.byte(), tape::kFinish);
    f.varint();
    EXPECT_EQ(f.byte(), tape::kGet);
    f.varint();
    f.varint();
    EXPECT_EQ(f.text(), "speed");
    EXPECT_EQ(f.byte(), 3);  // a double, then its eight bytes
    f.pos += 8;
    EXPECT_EQ(f.byte(), tape::kSet);
}

TEST(Tape, AFailedPassRecordsItsErrorAndAStopItsReason) {
    auto log = std::make_shared<Log>();
    Interpreter interp = host(log, {.fail_call = true});
    auto rec = tape::Recorder::create(interp);
    ASSERT_TRUE(rec);
    auto more = (*rec)->run();
    ASSERT_FALSE(more);
    ASSERT_TRUE((*rec)->stop("enough"));
    auto all = records((*rec)->take());
    ASSERT_EQ(all.size(), 4u);
    const Pass failed = pass_of(all[2]);
    EXPECT_EQ(failed.outcome, 2);  // raised
    EXPECT_EQ(failed.error_kind, "Foreign");
    EXPECT_EQ(failed.error, more.error().to_string());
    // The start, then the failure of that very action: its name and values, kind and text.
    Fields e{failed.events};
    EXPECT_EQ(e.byte(), tape::kStart);
    e.varint();
    e.varint();
    EXPECT_EQ(e.text(), "move");
    e.pos += 5;  // the two values
    EXPECT_EQ(e.byte(), tape::kFail);
    e.varint();
    e.varint();
    EXPECT_EQ(e.text(), "move");
    e.pos += 5;
    EXPECT_EQ(e.text(), "Foreign");
    EXPECT_EQ(e.text(), failed.error);
    EXPECT_EQ(e.pos, failed.events.size());
    const Pass stop = pass_of(all[3]);
    EXPECT_EQ(stop.kind, 1);
    EXPECT_EQ(stop.why, "enough");
}

}  // namespace
}  // namespace vesk
