// The lexer: source text to tokens, walking extended grapheme clusters.
//
// Every comparison the lexer makes is between whole clusters, so a reserved character followed by
// a combining mark is no longer reserved and simply belongs to a word. Nothing is an unexpected
// character: whatever is not white space, an operator, a digit, a quote, `#` or `$` starts a bare
// word. Tokens are views into the source; nothing is copied until an error needs an OwnedToken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/error.h"
#include "common/token.h"

struct UBreakIterator;

namespace vesk {

// One extended grapheme cluster and the byte offset where it starts.
struct Cluster {
    std::size_t offset;
    std::string_view text;
};

class Lexer {
public:
    // Text past 2^31 - 1 bytes is beyond the segmenter's 32-bit offsets; such a source is
    // walked one code point at a time instead of one cluster at a time.
    explicit Lexer(std::string_view source);
    // The same lexer without its byte-level road: every token is taken cluster by cluster. It
    // must find exactly the tokens, spans and errors of the other; tests compare the two.
    static Lexer clusters_only(std::string_view source) {
        Lexer lexer(source);
        lexer.bytes_ = false;
        return lexer;
    }
    Lexer(Lexer&&) noexcept;
    Lexer& operator=(Lexer&&) noexcept;
    ~Lexer();

    // The next token, or nothing once the stream has ended. After the end, always nothing.
    std::optional<Token> next();
    // The next token without consuming it; null at the end. Valid until the next call of next().
    const Token* peek() {
        if (!peeked_) peeked_ = scan(peek_token_);
        return peeked_ ? &peek_token_ : nullptr;
    }
    // Consumes the token that peek() returned.
    void drop_peeked() { peeked_ = false; }
    // The token that peek() returned, for a caller that knows it did.
    const Token& peeked() const { return peek_token_; }

    const std::vector<Error>& errors() const { return errors_; }
    std::string_view source() const { return source_; }
    // The empty span just past the last character: where a syntax error at the end points.
    Span end_span() { return span_of(source_.size(), source_.size()); }

private:
    struct BreakerClose {
        void operator()(UBreakIterator* bi) const;
    };

    // Cluster iteration with one cluster of look-ahead.
    std::optional<Cluster> pull();  // the next cluster from the source, bypassing the look-ahead
    std::size_t cluster_end(std::size_t pos);
    std::optional<Cluster> advance();
    const Cluster* peek_cluster();
    bool lone_ascii_at(std::size_t pos) const;
    bool matches(std::string_view text);  // `text`: one ASCII character
    template <class Test>
    bool advance_while(Test test, std::uint8_t run);

    // Begins a new token here. (A lexer "pass" has nothing to do with the interpreter's passes.)
    void pass() {
        start_ = current_;
        bytewise_ = true;
    }
    // Fills `out` with the token from `start_` to `current_`; true, for scan() to return.
    bool make_token(Token& out, TokenType ty);
    bool make_token(Token& out, TokenType ty, Literal literal);
    void error(std::uint64_t line, std::string msg, Span span);
    std::uint64_t line_at(std::size_t offset) const;
    // The span of the bytes [from, to). Positions are asked for in source order, so a cursor
    // walks the text once, however many tokens there are.
    Span span_of(std::size_t from, std::size_t to);
    void walk_to(std::size_t offset);

    // Scans the next token into `out`; false at the end of the input.
    bool scan(Token& out) {
        if (bytes_) {
            switch (scan_bytes(out)) {
                case Bytes::Token: return true;
                case Bytes::End: return false;
                case Bytes::Clusters: break;
            }
        }
        return scan_clusters(out);
    }
    bool scan_clusters(Token& out);
    // What scan_bytes() did: made a token, found the end, or left the next token to scan().
    enum class Bytes : std::uint8_t { Token, End, Clusters };
    Bytes scan_bytes(Token& out);
    std::optional<double> number();
    bool word(Token& out);

    std::string_view source_;
    const std::uint8_t* runs_;  // for each byte, the runs it continues (see advance_while)
    std::size_t chars_ = 0;  // where the cluster iteration resumes
    // Made on the first non-ASCII byte; pure ASCII text never needs it (see cluster_end).
    std::unique_ptr<UBreakIterator, BreakerClose> breaker_;
    bool breaker_failed_ = false;
    std::optional<Cluster> peek_buf_;
    // The token peek() found, when `peeked_`; scanned in place, since a token is large.
    Token peek_token_{};
    bool peeked_ = false;
    std::size_t start_ = 0;
    std::size_t current_ = 0;
    // True while the token begun at `start_` has been taken byte by byte: then every byte of it
    // was a whole ASCII cluster, neither CR nor (outside strings) a line feed.
    bool bytewise_ = true;
    bool bytes_ = true;  // scan_bytes() is tried first
    std::vector<Error> errors_;
    // The position cursor: the byte offset it stands at, and that byte's line and column.
    std::size_t at_offset_ = 0;
    std::uint32_t at_line_ = 1;
    std::uint32_t at_column_ = 1;
};

// The character classes, each over a whole cluster.
bool is_whitespace(std::string_view cluster);
bool is_digit(std::string_view cluster);
bool is_reserved_char(std::string_view cluster);
// The kind of a bare word: its keyword's kind, or `Word`.
TokenType word_type(std::string_view text);
// The end of the extended grapheme cluster that starts at `pos` of `text`, when it is found
// without a segmenter (a code point that no rule joins to the one after it); otherwise 0.
std::size_t unjoined_cluster_end(std::string_view text, std::size_t pos);

}  // namespace vesk
