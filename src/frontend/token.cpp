/*
 * Converts tokens between a form whose lexeme and literal text are borrowed and an owned form that
 * carries its own strings and a line number, and gives the fixed spelling of each operator and
 * keyword token type. to_owned counts the lines up to the token and passes that line to
 * to_owned_on_line, which copies the lexeme and, through own, any literal. artificial builds a
 * token from a type and lexeme alone.
 */
#include "common/token.h"

#include <algorithm>

namespace vesk {

namespace {

// Copies the text of an identifier or string literal into a std::string of the owned variant;
// numbers, booleans and the empty monostate carry no text and pass through unchanged.
OwnedLiteral own(const Literal& lit) {
    struct Owner {
        OwnedLiteral operator()(const IdentLit& l) const { return OwnedIdentLit{std::string(l.name)}; }
        OwnedLiteral operator()(const StringLit& l) const { return OwnedStringLit{std::string(l.text)}; }
        OwnedLiteral operator()(double d) const { return d; }
        OwnedLiteral operator()(bool b) const { return b; }
        OwnedLiteral operator()(std::monostate m) const { return m; }
    };
    return std::visit(Owner{}, lit);
}

}  // namespace

// Words, identifiers, strings, numbers and comments have no fixed spelling and get an empty view,
// as does any value outside the listed enumerators, through the return after the switch.
std::string_view spelling(TokenType ty) {
    using T = TokenType;
    switch (ty) {
        case T::LeftBrace: return "{";
        case T::RightBrace: return "}";
        case T::Bar: return "|";
        case T::LeftParen: return "(";
        case T::RightParen: return ")";
        case T::Minus: return "-";
        case T::Plus: return "+";
        case T::Slash: return "/";
        case T::Star: return "*";
        case T::Percent: return "%";
        case T::Caret: return "^";
        case T::MinusEqual: return "-=";
        case T::PlusEqual: return "+=";
        case T::SlashEqual: return "/=";
        case T::StarEqual: return "*=";
        case T::PercentEqual: return "%=";
        case T::CaretEqual: return "^=";
        case T::Semicolon: return ";";
        case T::BangEqual: return "!=";
        case T::Equal: return "=";
        case T::EqualEqual: return "==";
        case T::Greater: return ">";
        case T::GreaterEqual: return ">=";
        case T::Less: return "<";
        case T::LessEqual: return "<=";
        case T::And: return "and";
        case T::Or: return "or";
        case T::Not: return "not";
        case T::Xor: return "xor";
        case T::Group: return "group";
        case T::Parallel: return "parallel";
        case T::Race: return "race";
        case T::Sequence: return "sequence";
        case T::Deadline: return "deadline";
        case T::False: return "false";
        case T::True: return "true";
        case T::Nil: return "nil";
        case T::While: return "while";
        case T::Until: return "until";
        case T::Break: return "break";
        case T::If: return "if";
        case T::Else: return "else";
        case T::Unless: return "unless";
        case T::Yield: return "yield";
        case T::Return: return "return";
        case T::Use: return "use";
        case T::Word:
        case T::Ident:
        case T::Str:
        case T::Num:
        case T::Comment: return {};
    }
    return {};
}

OwnedToken Token::to_owned(std::string_view source) const {
    const auto before = source.substr(0, offset_in(source));
    return to_owned_on_line(1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')));
}

OwnedToken Token::to_owned_on_line(std::uint64_t line) const {
    std::optional<OwnedLiteral> owned;
    // A token without a literal gets an empty optional, not an owned monostate.
    if (literal) owned = own(*literal);
    return OwnedToken{ty, line, std::string(lexeme), std::move(owned)};
}

// Only the type and lexeme are set; every other field keeps its default, so the token has no
// literal.
Token Token::artificial(TokenType ty, std::string_view lexeme) {
    Token t;
    t.lexeme = lexeme;
    t.ty = ty;
    return t;
}

}  // namespace vesk
