#include "common/errors.h"
#include "common/op.h"

#include <array>
#include <atomic>
#include <charconv>
#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "common/ir_text.h"

namespace vesk {

namespace {

struct OpInfo {
    std::string_view mnemonic;
    OperandShape shape;
};

// kOpInfo is indexed by OpCode's integer value, so it relies on VESK_OPS listing the ops in the
// same order as the OpCode enumerators.
constexpr std::array<OpInfo, kOpCount> kOpInfo = {{
#define VESK_OP_INFO(name, mnem, shape, meaning) {mnem, shape},
    VESK_OPS(VESK_OP_INFO)
#undef VESK_OP_INFO
}};

const OpInfo& info(OpCode code) { return kOpInfo[static_cast<std::size_t>(code)]; }

std::string quoted(std::string_view name) {
    std::string s;
    s.reserve(name.size() + 2);
    s.push_back('"');
    s.append(name);
    s.push_back('"');
    return s;
}

// ---- grapheme clusters -------------------------------------------------------------------

struct UTextCloser { void operator()(UText* t) const { utext_close(t); } };
struct BreakCloser { void operator()(UBreakIterator* b) const { ubrk_close(b); } };

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Calls f(offset, length) for every extended grapheme cluster of `text`. In pure ASCII every
// byte is its own cluster except CR LF, which never matters to the callers here (they look for
// a lone blank or quote), so such text skips ICU.
template <class F>
void for_each_cluster(std::string_view text, F&& f) {
    if (is_ascii(text)) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // For "a\r\nb" the calls are (0,1), (1,2) and (3,1): the CR LF pair is one two-byte
            // cluster, and i skips its LF.
            const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
            f(i, crlf ? 2u : 1u);
            i += crlf;
        }
        return;
    }
    // One status is shared by the two opens and setUText. ICU calls do nothing when passed a
    // status that has already failed, so the single check below covers all three.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, BreakCloser> bi(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_SUCCESS(status)) ubrk_setUText(bi.get(), ut.get(), &status);
    if (U_FAILURE(status)) {  // cannot happen for valid arguments; degrade to bytes, never crash
        for (std::size_t i = 0; i < text.size(); ++i) f(i, std::size_t{1});
        return;
    }
    // Each consecutive pair of boundaries is one cluster, and the loop ends when ubrk_next returns
    // UBRK_DONE after the last boundary.
    for (int32_t start = ubrk_first(bi.get()), end = ubrk_next(bi.get()); end != UBRK_DONE;
         start = end, end = ubrk_next(bi.get()))
        f(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// ---- operand readers ---------------------------------------------------------------------

bool read_unsigned(std::string_view t, std::uint64_t& out) {
    // A leading "+" is dropped, but the next byte must be a digit, so "", "+", "-1" and " 5" are
    // rejected. from_chars must consume the whole token, so "12x" fails, and so does a value
    // beyond 64 bits.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.front() < '0' || t.front() > '9') return false;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc{} && ptr == t.data() + t.size();
}

bool read_signed(std::string_view t, std::int64_t& out) {
    // A "-" is allowed only when no "+" came first, so "+-3" fails. The digit check looks past the
    // sign, while from_chars reads t with its "-", so "-7" yields -7.
    const bool plus = t.starts_with('+');
    if (plus) t.remove_prefix(1);
    const std::string_view digits = !plus && t.starts_with('-') ? t.substr(1) : t;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc{} && ptr == t.data() + t.size();
}

Error parse_error(std::string msg) { return errors::ir_parse(0, std::move(msg)); }

Error expects(std::string_view mnem, int n) {
    return parse_error("'" + std::string(mnem) + "' expects " + std::to_string(n) + " arguments");
}

// A name operand of get, set and call: a leading quote, at least two bytes, a closing quote.
Result<std::string> read_quoted_name(std::string_view mnem, std::string_view t) {
    // "\"x\"" yields x, "\"\"" yields an empty name, and a lone quote fails the size check. Quotes
    // inside the name are kept as they are.
    if (!t.starts_with('"')) return fail(parse_error("'" + std::string(mnem) + "' must take a string"));
    if (t.size() < 2 || !t.ends_with('"'))
        return fail(parse_error("Unterminated string in '" + std::string(mnem) + "'"));
    return std::string(t.substr(1, t.size() - 2));
}

Error invalid_address(std::string_view operand) {
    return parse_error("Invalid stack address: '" + std::string(operand) + "'");
}

// parts[0] is the mnemonic. Each shape except CallList needs a minimum token count, and tokens
// beyond the operands it reads are ignored.
Result<Op> read_operands(OpCode code, const std::vector<std::string_view>& parts) {
    const std::string_view mnem = info(code).mnemonic;
    Op op = Op::simple(code);
    switch (info(code).shape) {
        case OperandShape::None:
        case OperandShape::Label:
            return op;
        case OperandShape::Slot:
            if (parts.size() < 2) return fail(expects(mnem, 1));
            if (!read_unsigned(parts[1], op.slot_ref())) return fail(invalid_address(parts[1]));
            return op;
        case OperandShape::Offset:
            if (parts.size() < 2) return fail(expects(mnem, 1));
            if (!read_signed(parts[1], op.offset_ref())) return fail(invalid_address(parts[1]));
            return op;
        case OperandShape::Name: {
            if (parts.size() < 2) return fail(expects(mnem, 1));
            auto name = read_quoted_name(mnem, parts[1]);
            if (!name) return fail(name.error());
            op.set_name(std::move(*name));
            return op;
        }
        case OperandShape::Constant: {
            if (parts.size() < 2) return fail(expects(mnem, 1));
            auto value = Value::from_text(parts[1]);
            if (!value) return fail(value.error());
            op.value_ref() = std::move(*value);
            return op;
        }
        case OperandShape::Call: {
            // The arity is tested before the name.
            if (parts.size() < 3) return fail(expects(mnem, 2));
            // For "call f x"-style input, the arity error is reported, not the missing quotes.
            if (!read_unsigned(parts[2], op.arity_ref()))
                return fail(parse_error("Calls require the arity as a second argument"));
            auto name = read_quoted_name(mnem, parts[1]);
            if (!name) return fail(name.error());
            op.set_name(std::move(*name));
            return op;
        }
        case OperandShape::CallList: {
            // The list takes every token after the mnemonic, and an empty list is accepted.
            auto calls = parse_parallel_args({parts.begin() + 1, parts.end()});
            if (!calls) return fail(calls.error());
            op.calls_ref() = std::move(*calls);
            return op;
        }
    }
    return op;
}

// Returns a pointer into a static array, so the result outlives the call. Label-shaped ops are
// skipped, so parse_op recognises a label only by its trailing colon.
const OpCode* find_mnemonic(std::string_view word) {
    static constexpr auto codes = [] {
        std::array<OpCode, kOpCount> a{};
        for (std::size_t i = 0; i < kOpCount; ++i) a[i] = static_cast<OpCode>(i);
        return a;
    }();
    for (const auto& code : codes)
        if (info(code).shape != OperandShape::Label && info(code).mnemonic == word) return &code;
    return nullptr;
}

}  // namespace

std::string_view mnemonic(OpCode code) { return info(code).mnemonic; }

// ---- Op ------------------------------------------------------------------------------------

const Value Op::kNil;
const std::string Op::kNoName;
const std::vector<CallTarget> Op::kNoCalls;

struct OpName::Rep {
    std::atomic<std::size_t> refs;
    std::string text;
};

// An empty text allocates no Rep: rep_ stays null and str() returns a static empty string.
OpName::OpName(std::string text) {
    if (!text.empty()) rep_ = new Rep{1, std::move(text)};
}

const std::string& OpName::str() const noexcept {
    static const std::string empty;
    return rep_ ? rep_->text : empty;
}

void OpName::retain() noexcept {
    // A relaxed increment suffices because a thread can only retain a name it already holds a
    // reference to.
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
}

void OpName::release() noexcept {
    // acq_rel on the decrement makes every holder's earlier use of text happen before the delete
    // by whoever drops the last reference. rep_ is cleared in every case, so a released name reads
    // as empty.
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
    rep_ = nullptr;
}

namespace {

// Name, Label and Call ops all hold the Named member, a name plus an arity, so they are copied,
// destroyed and named alike.
bool named(OperandShape s) { return s == OperandShape::Name || s == OperandShape::Label || s == OperandShape::Call; }

}  // namespace

std::vector<CallTarget>& Op::calls_ref() {
    // The vector is created on first use, so a CallList op may hold a null pointer; the copy
    // constructor and destroy() both accept that.
    if (!u_.calls) u_.calls = new std::vector<CallTarget>();
    return *u_.calls;
}

Op::Op(const Op& o) : code(o.code) {
    const OperandShape s = operand_shape(code);
    if (s == OperandShape::Constant) {
        new (&u_.value) Value(o.u_.value);
    } else if (named(s)) {
        new (&u_.named) Named{o.u_.named.name, o.u_.named.arity};
    } else if (s == OperandShape::CallList) {
        u_.calls = o.u_.calls ? new std::vector<CallTarget>(*o.u_.calls) : nullptr;
    } else {
        u_.slot = o.u_.slot;  // the slot or offset bits
    }
}

Op& Op::operator=(const Op& o) {
    // The full copy is built before *this is assigned.
    if (this != &o) *this = Op(o);
    return *this;
}

// Ends the operand's lifetime and leaves a bare Return (whose operand is a zero slot).
void Op::destroy() noexcept {
    const OperandShape s = operand_shape(code);
    if (s == OperandShape::Constant) {
        u_.value.~Value();
    } else if (named(s)) {
        u_.named.~Named();
    } else if (s == OperandShape::CallList) {
        delete u_.calls;
    }
    // Setting code to Return makes the shape and the union agree again: a slot needs no freeing,
    // so a later destroy or copy touches nothing already freed.
    code = OpCode::Return;
    u_.slot = 0;
}

// Writes the Named member, so it applies only to Name, Label and Call shapes.
void Op::set_name(std::string name) { u_.named.name = OpName(std::move(name)); }

bool Op::operator==(const Op& o) const {
    if (code != o.code) return false;
    switch (operand_shape(code)) {
        case OperandShape::None: return true;
        case OperandShape::Slot: return u_.slot == o.u_.slot;
        case OperandShape::Offset: return u_.offset == o.u_.offset;
        case OperandShape::Constant: return u_.value.identical(o.u_.value);
        case OperandShape::Call: return arity() == o.arity() && name() == o.name();
        case OperandShape::Name:
        case OperandShape::Label: return name() == o.name();
        case OperandShape::CallList: return calls() == o.calls();
    }
    return true;
}

// Produces the text parse_op reads back: for a Call op naming f with arity 2 it gives the
// mnemonic, then "\"f\" 2", and a Label named loop gives "loop:".
std::string Op::to_string() const {
    const std::string_view mnem = info(code).mnemonic;
    switch (info(code).shape) {
        case OperandShape::None: return std::string(mnem);
        case OperandShape::Slot: return std::string(mnem) + " " + std::to_string(slot());
        case OperandShape::Offset: return std::string(mnem) + " " + std::to_string(offset());
        case OperandShape::Name: return std::string(mnem) + " " + quoted(name());
        case OperandShape::Constant: return std::string(mnem) + " " + value().to_string();
        case OperandShape::Label: return name() + ":";
        case OperandShape::Call: return std::string(mnem) + " " + quoted(name()) + " " + std::to_string(arity());
        case OperandShape::CallList: return std::string(mnem) + format_calls(calls());
    }
    return std::string(mnem);
}

// Only single-byte clusters can act as a quote or a blank. For example, get "a b" gives the tokens
// get and "a b" with the quotes kept, and two blanks in a row give an empty token.
std::vector<std::string_view> shell_split(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t token_start = 0;
    bool quoted_text = false;
    for_each_cluster(line, [&](std::size_t at, std::size_t len) {
        if (len != 1) return;
        if (line[at] == '"') {
            quoted_text = !quoted_text;
        } else if (line[at] == ' ' && !quoted_text) {
            tokens.push_back(line.substr(token_start, at - token_start));
            token_start = at + 1;
        }
    });
    // The rest after the last blank is always pushed, so an empty line yields one empty token.
    tokens.push_back(line.substr(token_start));
    return tokens;
}

std::string format_calls(const std::vector<CallTarget>& calls) {
    std::string out;
    for (const auto& c : calls) {
        out += " ";
        out += quoted(c.name);
        out += " ";
        out += std::to_string(c.arity);
    }
    return out;
}

Result<std::vector<CallTarget>> parse_parallel_args(const std::vector<std::string_view>& tokens) {
    // Tokens come in name and arity pairs, so an odd count fails before any token is read.
    if (tokens.size() % 2 != 0) return fail(parse_error("Every call in parallel call requires an arity"));
    std::vector<CallTarget> calls;
    calls.reserve(tokens.size() / 2);
    for (std::size_t i = 0; i < tokens.size(); i += 2) {
        const std::string_view name = tokens[i];
        if (!name.starts_with('"')) return fail(parse_error("parallel calls must take a string"));
        // This asks only for some quote after the first byte. The name is then everything between
        // the first and last byte, so "\"f\"" gives f.
        if (name.substr(1).find('"') == std::string_view::npos)
            return fail(parse_error("Unterminated string in parallel_call"));
        CallTarget target{std::string(name.substr(1, name.size() - 2)), 0};
        if (!read_unsigned(tokens[i + 1], target.arity))
            return fail(parse_error("Calls require the arity as a second argument"));
        calls.push_back(std::move(target));
    }
    return calls;
}

// Mnemonics are tried first; any other first word that ends in ":" becomes a label named without
// the colon.
Result<Op> parse_op(std::string_view line) {
    const auto parts = shell_split(line);
    if (parts.empty()) return fail(parse_error("No instruction present"));
    const std::string_view first = parts.front();
    if (const OpCode* code = find_mnemonic(first)) return read_operands(*code, parts);
    if (first.ends_with(':')) return Op::label(std::string(first.substr(0, first.size() - 1)));
    return fail(parse_error("Invalid op: '" + std::string(first) + "'"));
}

// Each op is followed by "\n", so parse_program reads the output back one op per line.
std::string print_program(const std::vector<Op>& program) {
    std::string out;
    for (const auto& op : program) {
        out += op.to_string();
        out.push_back('\n');
    }
    return out;
}

Result<std::vector<Op>> parse_program(std::string_view text) {
    std::vector<Op> program;
    std::uint64_t line_no = 0;
    while (!text.empty()) {
        // Lines are numbered from 1 and counted even when empty, so error lines match the text.
        ++line_no;
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        // A CR is stripped only before an LF, so a final line without an LF keeps a trailing CR.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        auto op = parse_op(line);
        if (!op) {
            const Error& e = op.error();
            return fail(e.kind() == ErrorKind::IRParse ? errors::at_line(e, line_no) : e);
        }
        program.push_back(std::move(*op));
    }
    return program;
}

}  // namespace vesk
