#include "common/errors.h"
#include "frontend/lexer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace vesk {

namespace {

bool is_numeric_cp(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0; }

bool ask_ident(UChar32 c) { return c == '_' || u_isUAlphabetic(c) || is_numeric_cp(c); }

// What the lexer asks of a code point of the Basic Multilingual Plane, asked of ICU the first time
// and kept: non-ASCII text repeats its few characters, and a look-up here is several times cheaper
// than a property query. Each entry is written whole, by whichever thread asks first; any thread
// that asks again writes the same value.
enum : std::uint8_t { kFactBreak = 0x1F, kFactSpace = 0x20, kFactIdent = 0x40, kFactKnown = 0x80 };
static_assert(U_GCB_COUNT <= kFactBreak + 1, "a grapheme break class fits in its bits");
std::atomic<std::uint8_t> bmp_facts[0x10000];

std::uint8_t facts_of(UChar32 c) {
    auto& slot = bmp_facts[static_cast<std::uint16_t>(c)];
    std::uint8_t f = slot.load(std::memory_order_relaxed);
    if (f & kFactKnown) return f;
    f = static_cast<std::uint8_t>(kFactKnown | u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) |
                                  (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) ? kFactSpace : 0) |
                                  (ask_ident(c) ? kFactIdent : 0));
    slot.store(f, std::memory_order_relaxed);
    return f;
}

int grapheme_break(UChar32 c) {
    if (c > 0xFFFF) return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return facts_of(c) & kFactBreak;
}

bool is_space_cp(UChar32 c) {
    if (c > 0xFFFF) return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0;
    return (facts_of(c) & kFactSpace) != 0;
}

bool is_ident_cp(UChar32 c) {
    if (c > 0xFFFF) return ask_ident(c);
    return (facts_of(c) & kFactIdent) != 0;
}

// The answers of ICU's property queries for the ASCII range, asked once, together with the
// reserved characters: most source text is ASCII, and a table look-up is much cheaper than a
// property query per character.
enum : std::uint8_t { kSpace = 1, kIdent = 2, kReserved = 4 };

const std::array<std::uint8_t, 128>& ascii_classes() {
    static const std::array<std::uint8_t, 128> table = [] {
        std::array<std::uint8_t, 128> t{};
        for (UChar32 c = 0; c < 128; ++c) {
            if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) t[c] |= kSpace | kReserved;
            if (ask_ident(c)) t[c] |= kIdent;
        }
        for (unsigned char c : std::string_view("()|{}-+*/%^!=<>#$\"';")) t[c] |= kReserved;
        return t;
    }();
    return table;
}

// The runs advance_while() takes byte by byte: for each byte, one bit per kind of run that it
// continues. Non-ASCII bytes and CR (which may start a CR LF) continue none: they are left to the
// cluster tests.
enum : std::uint8_t {
    kRunSpace = 1, kRunWord = 2, kRunIdent = 4, kRunDigit = 8, kRunComment = 16, kRunDouble = 32, kRunSingle = 64,
};

const std::array<std::uint8_t, 256>& run_classes() {
    static const std::array<std::uint8_t, 256> table = [] {
        const auto& ascii = ascii_classes();
        std::array<std::uint8_t, 256> t{};
        for (unsigned c = 0; c < 128; ++c) {
            if (c == '\r') continue;
            if (ascii[c] & kSpace) t[c] |= kRunSpace;
            if (!(ascii[c] & kReserved)) t[c] |= kRunWord;
            if ((ascii[c] & (kIdent | kReserved)) == kIdent) t[c] |= kRunIdent;
            if (c >= '0' && c <= '9') t[c] |= kRunDigit;
            if (c != '\n') t[c] |= kRunComment;
            if (c != '"') t[c] |= kRunDouble;
            if (c != '\'') t[c] |= kRunSingle;
        }
        return t;
    }();
    return table;
}

// True when every code point of `text` passes: ASCII ones by their `ascii_class` bit, the others
// by `test`. Invalid UTF-8 passes nothing.
template <class Test>
bool all_code_points(std::string_view text, std::uint8_t ascii_class, Test test) {
    if (text.empty()) return false;
    const auto& ascii = ascii_classes();
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            if (!(ascii[s[i]] & ascii_class)) return false;
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !test(c)) return false;
    }
    return true;
}

bool is_ident_char(std::string_view cluster) {
    if (is_reserved_char(cluster)) return false;
    return all_code_points(cluster, kIdent, is_ident_cp);
}

// The value of `text`, "-"? digit+ ( "." digit* )?, when it has at most 15 digits: then the
// digits as an integer and the power of ten that scales them are both exact doubles, and one
// division rounds correctly, as the general conversion would. Nothing for longer numbers.
std::optional<double> short_decimal(std::string_view text) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = !text.empty() && text[0] == '-';
    std::uint64_t digits = 0;
    int count = 0;
    int scale = -1;  // digits after the point; -1 before it
    for (std::size_t i = negative ? 1 : 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (scale >= 0) return std::nullopt;
            scale = 0;
            continue;
        }
        if (c < '0' || c > '9' || ++count > 15) return std::nullopt;
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        if (scale >= 0) ++scale;
    }
    if (count == 0) return std::nullopt;
    const double value = static_cast<double>(digits) / kPowers[scale < 0 ? 0 : scale];
    return negative ? -value : value;
}

// Whether a cluster ends a line, and so a comment: a line feed, alone or after a CR. The two
// make one cluster, and a script saved with Windows line ends must read as it does with bare line
// feeds. A lone CR ends nothing, as it starts no new line in the line count.
bool ends_line(std::string_view cluster) { return cluster == "\n" || cluster == "\r\n"; }

std::uint64_t count_line_feeds(std::string_view text) {
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// ---- Character classes -----------------------------------------------------------------------

bool is_whitespace(std::string_view cluster) {
    return all_code_points(cluster, kSpace,
                           is_space_cp);
}

bool is_digit(std::string_view cluster) {
    return !cluster.empty() && cluster[0] >= '0' && cluster[0] <= '9';
}

bool is_reserved_char(std::string_view cluster) {
    if (cluster.size() == 1 && static_cast<unsigned char>(cluster[0]) < 0x80) {
        return ascii_classes()[static_cast<unsigned char>(cluster[0])] & kReserved;
    }
    return is_whitespace(cluster);
}

TokenType word_type(std::string_view text) {
    auto check_for = [text](std::string_view keyword, TokenType kind) {
        return text == keyword ? kind : TokenType::Word;
    };
    if (text.size() < 2) return TokenType::Word;
    switch (text[0]) {
        case 'a': return check_for("and", TokenType::And);
        case 'b': return check_for("break", TokenType::Break);
        case 'd': return check_for("deadline", TokenType::Deadline);
        case 'e': return check_for("else", TokenType::Else);
        case 'f': return check_for("false", TokenType::False);
        case 'g': return check_for("group", TokenType::Group);
        case 'i': return check_for("if", TokenType::If);
        case 'n':
            if (text[1] == 'i') return check_for("nil", TokenType::Nil);
            return check_for("not", TokenType::Not);
        case 'o': return check_for("or", TokenType::Or);
        case 'p': return check_for("parallel", TokenType::Parallel);
        case 'r':
            if (text[1] == 'a') return check_for("race", TokenType::Race);
            return check_for("return", TokenType::Return);
        case 's': return check_for("sequence", TokenType::Sequence);
        case 't': return check_for("true", TokenType::True);
        case 'u':
            if (text.size() > 2 && text[2] == 't') return check_for("until", TokenType::Until);
            if (text.size() > 2 && text[2] == 'l') return check_for("unless", TokenType::Unless);
            return check_for("use", TokenType::Use);
        case 'w': return check_for("while", TokenType::While);
        case 'y': return check_for("yield", TokenType::Yield);
        default: return TokenType::Word;
    }
}

namespace {

// The end of the cluster at `at` of the `n` bytes at `s` when it is one non-ASCII code point of
// the Basic Multilingual Plane that no rule joins to anything but marks (break class Other) and no
// mark or joiner follows; 0 when unjoined_cluster_end() must decide, whose answer this is
// whenever it is not 0. Such a code point is also never joined to an ASCII byte before it. Most
// non-ASCII letters and ideographs take this road. Out of line: the byte loops of scan_bytes()
// stay as tight as for ASCII text.
[[gnu::noinline]] std::size_t lone_code_point_end(const unsigned char* s, std::size_t n, std::size_t at) {
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(n - at, 8));
    std::int32_t k = 0;
    UChar32 cp;
    U8_NEXT(s + at, k, length, cp);
    if (cp < 0x80 || cp > 0xFFFF) return 0;  // also invalid UTF-8, which is negative
    if ((facts_of(cp) & kFactBreak) != U_GCB_OTHER) return 0;
    const std::size_t end = at + static_cast<std::size_t>(k);
    if (end == n || s[end] < 0x80) return end;
    UChar32 next;
    U8_NEXT(s + at, k, length, next);
    if (next < 0) return 0;
    const int joins = grapheme_break(next);
    return joins == U_GCB_EXTEND || joins == U_GCB_SPACING_MARK || joins == U_GCB_ZWJ ? 0 : end;
}

}  // namespace

// Most code points of most scripts (letters, ideographs, symbols) are joined to what follows by
// no segmentation rule but the one that keeps marks with their base: such a code point, with the
// marks after it, ends its cluster where ASCII text (which no rule joins to anything before it),
// the end, or (when it has no marks) anything but a mark follows. Only the rest (joiners, marks
// before more non-ASCII text, prepended characters, Hangul jamo, regional indicators, invalid
// UTF-8) needs the segmenter.
std::size_t unjoined_cluster_end(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data()) + pos;
    const std::size_t rest = text.size() - pos;
    // Whatever a cluster found here spans, 64 bytes is past it: a longer one goes to the segmenter.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(rest, 64));
    std::int32_t i = 0;
    UChar32 first;
    U8_NEXT(s, i, length, first);
    if (first < 0) return 0;
    switch (grapheme_break(first)) {
        case U_GCB_CONTROL:
        case U_GCB_LF:
            return pos + static_cast<std::size_t>(i);  // always a break after these
        case U_GCB_OTHER:
            break;
        default:
            return 0;
    }
    bool marked = false;
    for (;;) {
        const auto end = static_cast<std::size_t>(i);
        if (end == rest || s[i] < 0x80) return pos + end;
        if (i == length) return 0;
        UChar32 next;
        U8_NEXT(s, i, length, next);
        if (next < 0) return 0;
        switch (grapheme_break(next)) {
            case U_GCB_EXTEND:
            case U_GCB_SPACING_MARK:
                marked = true;
                continue;
            case U_GCB_ZWJ:  // may join two emoji
                return 0;
            default:
                // After marks, some scripts join consonants across a virama: the segmenter decides.
                return marked ? 0 : pos + end;
        }
    }
}

// ---- Lifecycle -------------------------------------------------------------------------------

void Lexer::BreakerClose::operator()(UBreakIterator* bi) const { ubrk_close(bi); }

Lexer::Lexer(std::string_view source) : source_(source), runs_(run_classes().data()) {}
Lexer::Lexer(Lexer&&) noexcept = default;
Lexer& Lexer::operator=(Lexer&&) noexcept = default;
Lexer::~Lexer() = default;

// ---- Clusters --------------------------------------------------------------------------------

// Where the cluster that starts at `pos` ends. No segmentation rule joins two ASCII characters
// except CR LF, so an ASCII character followed by another (or by the end) is a cluster of its
// own; an ASCII character followed by non-ASCII text may carry a combining mark, and goes to ICU.
std::size_t Lexer::cluster_end(std::size_t pos) {
    const auto n = source_.size();
    const auto b = static_cast<unsigned char>(source_[pos]);
    if (b < 0x80) {
        if (pos + 1 == n) return n;
        const auto after = static_cast<unsigned char>(source_[pos + 1]);
        if (after < 0x80) return (b == '\r' && after == '\n') ? pos + 2 : pos + 1;
    }
    if (const std::size_t end = unjoined_cluster_end(source_, pos)) return end;
    // The segmenter indexes with 32-bit offsets; a larger text falls back as if it had failed.
    if (!breaker_ && !breaker_failed_ && n > static_cast<std::size_t>(INT32_MAX)) breaker_failed_ = true;
    if (!breaker_ && !breaker_failed_) {
        UErrorCode status = U_ZERO_ERROR;
        UText* text = utext_openUTF8(nullptr, source_.data(), static_cast<std::int64_t>(n), &status);
        UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (bi) ubrk_setUText(bi, text, &status);  // keeps a shallow clone of `text`
        utext_close(text);
        if (U_SUCCESS(status) && bi) {
            breaker_.reset(bi);
        } else {
            if (bi) ubrk_close(bi);
            breaker_failed_ = true;
        }
    }
    if (breaker_) {
        const std::int32_t end = ubrk_following(breaker_.get(), static_cast<std::int32_t>(pos));
        if (end != UBRK_DONE && static_cast<std::size_t>(end) > pos) return static_cast<std::size_t>(end);
    }
    // Without segmentation, fall back to one code point per cluster rather than fail: skip the
    // lead byte and its continuation bytes.
    std::size_t end = pos + 1;
    while (end < n && (static_cast<unsigned char>(source_[end]) & 0xC0) == 0x80) ++end;
    return end;
}

std::optional<Cluster> Lexer::pull() {
    if (chars_ >= source_.size()) return std::nullopt;
    const std::size_t begin = chars_;
    chars_ = cluster_end(begin);
    return Cluster{begin, source_.substr(begin, chars_ - begin)};
}

std::optional<Cluster> Lexer::advance() {
    bytewise_ = false;
    std::optional<Cluster> c;
    if (peek_buf_) {
        c = peek_buf_;
        peek_buf_.reset();
    } else {
        c = pull();
    }
    if (c) current_ = c->offset + c->text.size();
    return c;
}

const Cluster* Lexer::peek_cluster() {
    if (!peek_buf_) peek_buf_ = pull();
    return peek_buf_ ? &*peek_buf_ : nullptr;
}

// True when the byte at `pos` is a whole cluster by itself: ASCII, not a CR (which may start a
// CR LF), and followed by ASCII or by the end, so that no combining mark can join it.
bool Lexer::lone_ascii_at(std::size_t pos) const {
    const auto n = source_.size();
    if (pos >= n) return false;
    const auto b = static_cast<unsigned char>(source_[pos]);
    if (b >= 0x80 || b == '\r') return false;
    return pos + 1 == n || static_cast<unsigned char>(source_[pos + 1]) < 0x80;
}

// `text` is a single ASCII character: when the next cluster is provably that byte alone, it is
// taken without the cluster machinery.
bool Lexer::matches(std::string_view text) {
    if (!peek_buf_ && lone_ascii_at(chars_)) {
        if (source_[chars_] != text[0]) return false;
        current_ = ++chars_;
        return true;
    }
    const Cluster* c = peek_cluster();
    if (!c || c->text != text) return false;
    advance();
    return true;
}

// Consumes clusters while `test` passes; true when it stopped at the end of the input.
// `run` is the run_classes() bit that answers as `test` does for a cluster of one ASCII byte: runs
// of ASCII go byte by byte, skipping the cluster machinery, since an ASCII character that is not a
// CR and is followed by another ASCII character (or the end) is a whole cluster.
template <class Test>
bool Lexer::advance_while(Test test, std::uint8_t run) {
    for (;;) {
        if (!peek_buf_) {
            // The position in a local, for the reason given at walk_to().
            const auto* s = reinterpret_cast<const unsigned char*>(source_.data());
            const std::size_t n = source_.size();
            const std::size_t from = chars_;
            std::size_t i = from;
            while (i < n && (runs_[s[i]] & run)) ++i;
            // The last byte taken may carry a mark that joins it to what follows: the cluster test
            // decides on it.
            if (i > from && i < n && s[i] >= 0x80) --i;
            chars_ = i;
            if (i != from) current_ = i;
            // A byte that is a whole cluster and fails the test ends the run.
            if (i < n && s[i] < 0x80 && s[i] != '\r' && (i + 1 == n || s[i + 1] < 0x80) && !(runs_[s[i]] & run)) {
                return false;
            }
        }
        const Cluster* c = peek_cluster();
        if (!c) return true;
        if (!test(c->text)) return false;
        advance();
    }
}

// ---- Tokens ----------------------------------------------------------------------------------

bool Lexer::make_token(Token& out, TokenType ty) {
    const std::size_t len = current_ - start_;
    out.ty = ty;
    out.lexeme = source_.substr(start_, len);
    out.literal.reset();
    if (bytewise_ && ty != TokenType::Str) {
        // One line of ASCII characters: one column each.
        walk_to(start_);
        out.span = Span{at_line_, at_column_, at_line_, at_column_ + static_cast<std::uint32_t>(len)};
        at_offset_ = current_;
        at_column_ += static_cast<std::uint32_t>(len);
    } else {
        out.span = span_of(start_, current_);
    }
    return true;
}

bool Lexer::make_token(Token& out, TokenType ty, Literal literal) {
    make_token(out, ty);
    out.literal.emplace(literal);
    return true;
}

void Lexer::error(std::uint64_t line, std::string msg, Span span) {
    errors_.push_back(errors::with_span(errors::lex(line, std::move(msg)), span));
}

void Lexer::walk_to(std::size_t offset) {
    offset = std::min(offset, source_.size());
    if (offset < at_offset_) {  // never in order; start over rather than be wrong
        at_offset_ = 0;
        at_line_ = 1;
        at_column_ = 1;
    }
    // In locals: a store to a member could alias the text's bytes, and would be kept per byte.
    const auto* s = reinterpret_cast<const unsigned char*>(source_.data());
    std::uint32_t line = at_line_;
    std::uint32_t column = at_column_;
    for (std::size_t i = at_offset_; i < offset; ++i) {
        if (s[i] == '\n') {
            ++line;
            column = 1;
        } else {
            column += (s[i] & 0xC0) != 0x80;  // a continuation byte is no new code point
        }
    }
    at_line_ = line;
    at_column_ = column;
    at_offset_ = offset;
}

Span Lexer::span_of(std::size_t from, std::size_t to) {
    walk_to(from);
    Span span{at_line_, at_column_, 0, 0};
    walk_to(to);
    span.end_line = at_line_;
    span.end_column = at_column_;
    return span;
}

std::uint64_t Lexer::line_at(std::size_t offset) const {
    return 1 + count_line_feeds(source_.substr(0, offset));
}

std::optional<Token> Lexer::next() {
    if (peeked_) {
        peeked_ = false;
        return peek_token_;
    }
    // A comment never yields a token; the test stays so that a Comment can never leak out.
    Token t{};
    for (;;) {
        if (!scan(t)) return std::nullopt;
        if (t.ty != TokenType::Comment) return t;
    }
}

// The next token, taken byte by byte where the bytes are provably whole clusters (ASCII, and not
// followed by non-ASCII text that may carry a combining mark), and a code point with its marks at
// a time where unjoined_cluster_end() finds the cluster without the segmenter. Positions are
// counted on the way. Anything else (a cluster that needs the segmenter, a CR outside a string, a
// number too long for the quick conversion, a string left open) is handed to scan_clusters() from
// where that token starts, so every rule and error stays where it is.
Lexer::Bytes Lexer::scan_bytes(Token& out) {
    if (peek_buf_) {
        // A cluster peeked at by the last token: only a lone ASCII byte can be taken again here.
        const std::string_view t = peek_buf_->text;
        if (t.size() != 1 || static_cast<unsigned char>(t[0]) >= 0x80) return Bytes::Clusters;
        chars_ = peek_buf_->offset;
        peek_buf_.reset();
    }
    if (at_offset_ != chars_) walk_to(chars_);
    const auto* s = reinterpret_cast<const unsigned char*>(source_.data());
    const std::size_t n = source_.size();
    const auto* runs = runs_;
    std::size_t i = chars_;
    // The position cursor, in locals for the reason given at walk_to().
    std::uint32_t line = at_line_;
    std::uint32_t column = at_column_;
    // Whether the byte at `k` is followed by a byte that may join it.
    const auto joined = [s, n](std::size_t k) { return k + 1 < n && s[k + 1] >= 0x80; };
    const auto digit = [](unsigned char ch) { return static_cast<unsigned>(ch - '0') < 10; };
    // The code points of [from, to): the columns they take.
    const auto code_points = [s](std::size_t from, std::size_t to) {
        std::uint32_t count = 0;
        for (std::size_t k = from; k < to; ++k) count += (s[k] & 0xC0) != 0x80;
        return count;
    };
    for (;;) {
        // The cursor stands where the white space begins, and a hand-over leaves it there.
        const auto hand_over = [this](std::size_t at) {
            chars_ = current_ = at;
            return Bytes::Clusters;
        };
        std::size_t line_start = i;  // where `column` was counted, or the last line began
        std::uint32_t line_start_column = column;
        for (; i < n && (runs[s[i]] & kRunSpace); ++i) {
            if (s[i] == '\n') {
                ++line;
                line_start = i + 1;
                line_start_column = 1;
            }
        }
        column = line_start_column + static_cast<std::uint32_t>(i - line_start);
        if (i == n) {
            chars_ = current_ = at_offset_ = n;
            at_line_ = line;
            at_column_ = column;
            return Bytes::End;
        }
        const std::size_t b = i;
        const unsigned char c = s[b];
        std::size_t e = b + 1;
        TokenType ty;
        // The literal is written in place, once the token is known to be taken here.
        enum : std::uint8_t { kNoLiteral, kIdentLiteral, kStringLiteral, kNumberLiteral } lit = kNoLiteral;
        double number = 0;
        // The columns: the token's last line begins at byte `origin`, which is at column
        // `origin_column`, and has `extra` continuation bytes (no columns) in the token.
        std::uint32_t end_line = line;
        std::size_t origin = b;
        std::uint32_t origin_column = column;
        std::size_t extra = 0;
        bool last_checked = false;  // whether the cluster after the token is known to start there
        const auto take_cluster = [&](std::size_t k) {
            extra += (k - e) - code_points(e, k);
            e = k;
        };
        // The cluster that starts at `b`, when it is known without the segmenter; the white
        // space's last byte may carry a mark, and then is no white space. A cluster of more than
        // one byte starts a word, unless its first byte is a digit: then it is an invalid number,
        // reported by scan_clusters().
        bool wide = false;
        if (c >= 0x80 || joined(b)) {
            const std::size_t first = unjoined_cluster_end(source_, b);
            if (!first) return hand_over(c >= 0x80 && b > at_offset_ ? b - 1 : b);
            if (c >= 0x80 && is_whitespace(source_.substr(b, first - b))) return hand_over(b);
            wide = first > b + 1;
            if (wide && digit(c)) return hand_over(b);
            e = b;
            take_cluster(first);
        }
        // An operator that may be followed by "=".
        const auto with_equal = [&](TokenType with, TokenType without) {
            if (e < n && s[e] == '=') {
                ++e;
                return with;
            }
            return without;
        };
        // Takes the clusters that `test` accepts: runs of ASCII bytes by their bit `run`, the rest
        // (and an ASCII byte before non-ASCII text, which may carry a mark) as whole clusters.
        // False when a cluster needs the segmenter.
        const auto run_on = [&](std::uint8_t run, auto test) {
            while (e < n) {
                const std::size_t run_from = e;
                while (e < n && (runs[s[e]] & run)) ++e;
                if (e == n) return true;
                if (s[e] < 0x80 && !joined(e)) return true;  // a lone byte that fails the test
                std::size_t k = s[e] >= 0x80 ? lone_code_point_end(s, n, e) : 0;
                if (!k) {
                    if (s[e] >= 0x80 && e > run_from) --e;
                    k = unjoined_cluster_end(source_, e);
                    if (!k) return false;
                }
                if (!test(source_.substr(e, k - e))) return true;
                take_cluster(k);
            }
            return true;
        };
        switch (wide ? 0 : c) {
            case '(': ty = TokenType::LeftParen; break;
            case ')': ty = TokenType::RightParen; break;
            case '|': ty = TokenType::Bar; break;
            case '{': ty = TokenType::LeftBrace; break;
            case '}': ty = TokenType::RightBrace; break;
            case ';': ty = TokenType::Semicolon; break;
            case '+': ty = with_equal(TokenType::PlusEqual, TokenType::Plus); break;
            case '*': ty = with_equal(TokenType::StarEqual, TokenType::Star); break;
            case '/': ty = with_equal(TokenType::SlashEqual, TokenType::Slash); break;
            case '%': ty = with_equal(TokenType::PercentEqual, TokenType::Percent); break;
            case '^': ty = with_equal(TokenType::CaretEqual, TokenType::Caret); break;
            case '=': ty = with_equal(TokenType::EqualEqual, TokenType::Equal); break;
            case '<': ty = with_equal(TokenType::LessEqual, TokenType::Less); break;
            case '>': ty = with_equal(TokenType::GreaterEqual, TokenType::Greater); break;
            case '!':
                if (e == n || s[e] != '=') return hand_over(b);  // a word that starts with "!"
                ty = TokenType::BangEqual;
                ++e;
                break;
            case '-':
                if (e == n) return hand_over(b);  // the last cluster of the input: the end
                if (!digit(s[e])) {
                    ty = with_equal(TokenType::MinusEqual, TokenType::Minus);
                    break;
                }
                [[fallthrough]];
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                while (e < n && digit(s[e])) ++e;
                if (e < n && s[e] == '.') {
                    ++e;
                    while (e < n && digit(s[e])) ++e;
                }
                const auto value = short_decimal(std::string_view(source_.data() + b, e - b));
                if (!value) return hand_over(b);
                ty = TokenType::Num;
                lit = kNumberLiteral;
                number = *value;
                break;
            }
            case '"':
            case '\'': {
                // Any cluster but a lone quote; a quote can only be joined by marks after it.
                const std::uint8_t run = c == '"' ? kRunDouble : kRunSingle;
                for (;;) {
                    const std::size_t run_from = e;
                    for (; e < n && (runs[s[e]] & run); ++e) {
                        if (s[e] == '\n') {
                            ++end_line;
                            origin = e + 1;
                            origin_column = 1;
                            extra = 0;
                        }
                    }
                    if (e == n) return hand_over(b);  // left open: the error is scan_clusters()'
                    if (s[e] < 0x80 && !joined(e)) {
                        if (s[e] == c) break;
                        return hand_over(b);  // a CR, which may start a CR LF
                    }
                    std::size_t k = s[e] >= 0x80 ? lone_code_point_end(s, n, e) : 0;
                    if (!k) {
                        // A line feed is never joined to what follows; any other byte may be.
                        if (s[e] >= 0x80 && e > run_from && s[e - 1] != '\n') --e;
                        k = unjoined_cluster_end(source_, e);
                        if (!k) return hand_over(b);
                        if (s[e] == c && k == e + 1) break;
                    }
                    take_cluster(k);
                }
                ++e;
                ty = TokenType::Str;
                lit = kStringLiteral;
                break;
            }
            case '$':
                if (!run_on(kRunIdent, is_ident_char)) return hand_over(b);
                last_checked = true;
                ty = TokenType::Ident;
                lit = kIdentLiteral;
                break;
            case '#':
                for (;;) {
                    if (!run_on(kRunComment, [](std::string_view t) { return !ends_line(t); })) return hand_over(b);
                    // Stopped at the end, at a line feed, or at a CR that no mark joins: the
                    // comment ends before a CR LF, and takes a lone CR, a cluster of its own.
                    if (e == n || s[e] == '\n' || (e + 1 < n && s[e + 1] == '\n')) break;
                    ++e;
                }
                column += static_cast<std::uint32_t>(e - b - extra);
                i = at_offset_ = e;
                at_line_ = line;
                at_column_ = column;
                continue;
            default:
                if (!wide && !(runs[c] & kRunWord)) return hand_over(b);
                if (!run_on(kRunWord, [](std::string_view t) { return !is_reserved_char(t); })) return hand_over(b);
                last_checked = true;
                ty = wide ? TokenType::Word : word_type(std::string_view(source_.data() + b, e - b));
                break;
        }
        // The token's last byte, like its first, must be a cluster by itself.
        if (!last_checked && e < n && s[e] >= 0x80) return hand_over(b);
        out.ty = ty;
        out.lexeme = std::string_view(source_.data() + b, e - b);
        switch (lit) {
            case kNoLiteral: out.literal.reset(); break;
            case kIdentLiteral: out.literal.emplace(std::in_place_index<0>, IdentLit{std::string_view(source_.data() + b + 1, e - b - 1)}); break;
            case kStringLiteral: out.literal.emplace(std::in_place_index<1>, StringLit{std::string_view(source_.data() + b + 1, e - b - 2)}); break;
            case kNumberLiteral: out.literal.emplace(std::in_place_index<2>, number); break;
        }
        const auto end_column = origin_column + static_cast<std::uint32_t>(e - origin - extra);
        out.span = Span{line, column, end_line, end_column};
        start_ = b;
        chars_ = current_ = at_offset_ = e;
        bytewise_ = true;
        at_line_ = end_line;
        at_column_ = end_column;
        return Bytes::Token;
    }
}

bool Lexer::scan_clusters(Token& out) {
    for (;;) {
        if (advance_while(is_whitespace, kRunSpace)) {
            return false;
        }
        pass();
        // Most tokens start on a byte that is a cluster by itself; it needs no cluster search.
        Cluster c;
        if (!peek_buf_ && lone_ascii_at(chars_)) {
            c = Cluster{chars_, source_.substr(chars_, 1)};
            current_ = ++chars_;
        } else {
            c = *advance();
        }
        if (c.text.size() == 1) {
            auto with_equal = [this, &out](TokenType with, TokenType without) {
                return make_token(out, matches("=") ? with : without);
            };
            switch (c.text[0]) {
                case '(': return make_token(out, TokenType::LeftParen);
                case ')': return make_token(out, TokenType::RightParen);
                case '|': return make_token(out, TokenType::Bar);
                case '{': return make_token(out, TokenType::LeftBrace);
                case '}': return make_token(out, TokenType::RightBrace);
                case ';': return make_token(out, TokenType::Semicolon);
                case '-': {
                    const Cluster* after = peek_cluster();
                    // A minus that is the last cluster of the input ends the stream.
                    if (!after) return false;
                    if (is_digit(after->text)) {
                        advance();
                        if (auto value = number()) return make_token(out, TokenType::Num, Literal{*value});
                        continue;
                    }
                    return with_equal(TokenType::MinusEqual, TokenType::Minus);
                }
                case '+': return with_equal(TokenType::PlusEqual, TokenType::Plus);
                case '*': return with_equal(TokenType::StarEqual, TokenType::Star);
                case '/': return with_equal(TokenType::SlashEqual, TokenType::Slash);
                case '%': return with_equal(TokenType::PercentEqual, TokenType::Percent);
                case '^': return with_equal(TokenType::CaretEqual, TokenType::Caret);
                case '=': return with_equal(TokenType::EqualEqual, TokenType::Equal);
                case '<': return with_equal(TokenType::LessEqual, TokenType::Less);
                case '>': return with_equal(TokenType::GreaterEqual, TokenType::Greater);
                case '!':
                    if (matches("=")) return make_token(out, TokenType::BangEqual);
                    return word(out);
                case '#':
                    advance_while([](std::string_view t) { return !ends_line(t); }, kRunComment);
                    pass();
                    continue;
                case '"':
                case '\'': {
                    const std::string_view quote = c.text;
                    if (advance_while([quote](std::string_view t) { return t != quote; },
                                      quote[0] == '"' ? kRunDouble : kRunSingle)) {
                        error(line_at(source_.size()), "Unterminated string", span_of(start_, source_.size()));
                        return false;
                    }
                    advance();
                    const std::string_view content = source_.substr(start_ + 1, current_ - start_ - 2);
                    return make_token(out, TokenType::Str, Literal{StringLit{content}});
                }
                case '$': {
                    advance_while(is_ident_char, kRunIdent);
                    const std::string_view name = source_.substr(start_ + 1, current_ - start_ - 1);
                    return make_token(out, TokenType::Ident, Literal{IdentLit{name}});
                }
                default: break;
            }
        }
        if (is_digit(c.text)) {
            if (auto value = number()) return make_token(out, TokenType::Num, Literal{*value});
            continue;
        }
        return word(out);
    }
}

// number -> "-"? digit+ ( "." digit* )?   (the first digit, and any minus, already consumed)
// A digit may carry a combining mark and still pass the digit test, but then the text is no
// number: that records an error and yields no token, and lexing goes on after it.
std::optional<double> Lexer::number() {
    advance_while(is_digit, kRunDigit);
    if (matches(".")) advance_while(is_digit, kRunDigit);
    const std::string_view text = source_.substr(start_, current_ - start_);
    const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    });
    if (!plain) {
        error(line_at(start_), "Invalid number '" + std::string(text) + "'", span_of(start_, current_));
        return std::nullopt;
    }
    if (const auto quick = short_decimal(text)) return *quick;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Without an exponent only a huge integer part can overflow; anything else underflows.
        const bool negative = text[0] == '-';
        const auto digits = text.substr(negative ? 1 : 0);
        const auto int_part = digits.substr(0, digits.find('.'));
        const bool huge = int_part.find_first_not_of('0') != std::string_view::npos;
        value = huge ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        error(line_at(start_), "Invalid number '" + std::string(text) + "'", span_of(start_, current_));
        return std::nullopt;
    }
    return value;
}

// word -> cluster ( cluster that is not reserved )*
bool Lexer::word(Token& out) {
    advance_while([](std::string_view t) { return !is_reserved_char(t); }, kRunWord);
    const TokenType ty = word_type(source_.substr(start_, current_ - start_));
    return make_token(out, ty);
}

}  // namespace vesk
