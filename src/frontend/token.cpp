#include "common/token.h"

#include <algorithm>

namespace vesk {

namespace {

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

OwnedToken Token::to_owned(std::string_view source) const {
    const auto before = source.substr(0, offset_in(source));
    return to_owned_on_line(1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')));
}

OwnedToken Token::to_owned_on_line(std::uint64_t line) const {
    std::optional<OwnedLiteral> owned;
    if (literal) owned = own(*literal);
    return OwnedToken{ty, line, std::string(lexeme), std::move(owned)};
}

Token Token::artificial(TokenType ty, std::string_view lexeme) {
    Token t;
    t.lexeme = lexeme;
    t.ty = ty;
    return t;
}

}  // namespace vesk
