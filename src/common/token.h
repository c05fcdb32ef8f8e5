// Source tokens. A `Token` is a view into the source text and lives no longer than one
// compilation; an `OwnedToken` is the self-contained copy that outlives it (kept in errors).
#pragma once

#include "vesk/error.h"  // Span

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

enum class TokenType : std::uint8_t {
    LeftBrace, RightBrace, Bar, LeftParen, RightParen, Minus, Plus, Slash, Star, Percent,
    Caret, MinusEqual, PlusEqual, SlashEqual, StarEqual, PercentEqual, CaretEqual, Semicolon,
    BangEqual, Equal, EqualEqual, Greater, GreaterEqual, Less, LessEqual, Word, Ident, Str,
    Num, Comment, And, Or, Not, Xor, Group, Parallel, Race, Sequence, Deadline, False, True,
    Nil, While, Until, Break, If, Else, Unless, Yield, Return, Use,
};

// How an operator or keyword is written; empty for the kinds whose text varies (words,
// identifiers, strings, numbers, comments).
std::string_view spelling(TokenType ty);

// Literal payloads. The alternative order is the literal's kind: Ident, String, Number, Bool, Nil.
struct IdentLit { std::string_view name; bool operator==(const IdentLit&) const = default; };
struct StringLit { std::string_view text; bool operator==(const StringLit&) const = default; };
using Literal = std::variant<IdentLit, StringLit, double, bool, std::monostate>;

struct OwnedIdentLit { std::string name; bool operator==(const OwnedIdentLit&) const = default; };
struct OwnedStringLit { std::string text; bool operator==(const OwnedStringLit&) const = default; };
using OwnedLiteral = std::variant<OwnedIdentLit, OwnedStringLit, double, bool, std::monostate>;

struct OwnedToken {
    TokenType ty;
    std::uint64_t line;
    std::string lexeme;
    std::optional<OwnedLiteral> literal;

    bool operator==(const OwnedToken&) const = default;
};

// A literal or none, like std::optional, but with its flag in the variant's tail padding and
// padding of its own left for the owner (a token's kind sits there).
class MaybeLiteral {
public:
    MaybeLiteral() noexcept {}
    MaybeLiteral& operator=(const Literal& literal) {
        value_ = literal;
        engaged_ = true;
        return *this;
    }
    template <class... Args>
    Literal& emplace(Args&&... args) {
        value_ = Literal(std::forward<Args>(args)...);
        engaged_ = true;
        return value_;
    }
    void reset() noexcept { engaged_ = false; }
    bool has_value() const noexcept { return engaged_; }
    explicit operator bool() const noexcept { return engaged_; }
    const Literal& operator*() const noexcept { return value_; }
    Literal& operator*() noexcept { return value_; }
    const Literal* operator->() const noexcept { return &value_; }

private:
    [[no_unique_address]] Literal value_;
    bool engaged_ = false;
};

// Every node of a syntax tree holds tokens, so a token is kept small: its place in the source is
// where its lexeme points, and its kind sits in the literal's tail padding.
struct Token {
    std::string_view lexeme;
    [[no_unique_address]] MaybeLiteral literal;
    TokenType ty{};
    Span span;  // where the lexer found it; unknown for an artificial token

    // The name of an identifier (without `$`): its literal's, or null without an identifier literal.
    const std::string_view* ident() const {
        const auto* id = literal ? std::get_if<IdentLit>(&*literal) : nullptr;
        return id ? &id->name : nullptr;
    }

    // The byte offset of the lexeme in `source`; 0 for a lexeme from elsewhere (artificial).
    std::size_t offset_in(std::string_view source) const {
        const auto at = reinterpret_cast<std::uintptr_t>(lexeme.data());
        const auto base = reinterpret_cast<std::uintptr_t>(source.data());
        return at >= base && at - base <= source.size() ? at - base : 0;
    }

    // The line is 1 plus the line feeds before `start`; carriage returns alone do not count.
    OwnedToken to_owned(std::string_view source) const;
    // The same copy for a caller that already knows the token's line.
    OwnedToken to_owned_on_line(std::uint64_t line) const;

    // A token that stands for no place in the source (compound assignment operators).
    static Token artificial(TokenType ty, std::string_view lexeme);
};

}  // namespace vesk
