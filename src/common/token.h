// Source tokens. A `Token` is a view into the source text and lives no longer than one
// compilation; an `OwnedToken` is the self-contained copy that outlives it (kept in errors).
#pragma once

#include "vesk/error.h"  // Span

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vesk {

enum class TokenType : std::uint8_t {
    LeftBrace, RightBrace, Bar, LeftParen, RightParen, Minus, Plus, Slash, Star, Percent,
    Caret, MinusEqual, PlusEqual, SlashEqual, StarEqual, PercentEqual, CaretEqual, Semicolon,
    BangEqual, Equal, EqualEqual, Greater, GreaterEqual, Less, LessEqual, Word, Ident, Str,
    Num, Comment, And, Or, Not, Xor, Group, Parallel, Race, Sequence, Deadline, False, True,
    Nil, While, Until, Break, If, Else, Unless, Yield, Return, Use,
};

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

struct Token {
    TokenType ty;
    std::size_t start = 0;
    std::size_t len = 0;
    std::string_view lexeme;
    std::optional<Literal> literal;
    Span span;  // where the lexer found it; unknown for an artificial token

    // The line is 1 plus the line feeds before `start`; carriage returns alone do not count.
    OwnedToken to_owned(std::string_view source) const;
    // The same copy for a caller that already knows the token's line.
    OwnedToken to_owned_on_line(std::uint64_t line) const;

    // A token that stands for no place in the source (compound assignment operators).
    static Token artificial(TokenType ty, std::string_view lexeme);
};

}  // namespace vesk
