#include "frontend/outline.h"

#include <algorithm>
#include <utility>

#include "frontend/lexer.h"
#include "frontend/parser.h"

namespace vesk {

namespace {

bool before(const Token& t, std::uint32_t line, std::uint32_t column) {
    return t.span.line < line || (t.span.line == line && t.span.column < column);
}

std::size_t first_from(const std::vector<Token>& tokens, std::uint32_t line, std::uint32_t column) {
    auto it = std::partition_point(tokens.begin(), tokens.end(),
                                   [&](const Token& t) { return before(t, line, column); });
    return static_cast<std::size_t>(it - tokens.begin());
}

}  // namespace

std::size_t SourceOutline::token_from(const Span& span) const { return first_from(tokens, span.line, span.column); }

std::size_t SourceOutline::token_after(const Span& span) const {
    return first_from(tokens, span.end_line, span.end_column);
}

SourceOutline read_outline(std::string_view source) {
    SourceOutline out;
    Lexer lexer(source);
    out.tokens.reserve(source.size() / 4);
    lexer.record_tokens(&out.tokens);
    Parser parser(std::move(lexer));
    // A recorded token is the one the parser holds in its look-ahead until it takes it, so a
    // declaration starts at the last recorded token and ends before the one held after it.
    while (parser.peek()) {
        SourceOutline::Unit unit;
        unit.first_token = out.tokens.size() - 1;
        const std::size_t errors_before = parser.errors().size();
        unit.statement = parser.next_declaration();
        unit.end_token = parser.peek() ? out.tokens.size() - 1 : out.tokens.size();
        if (!unit.statement && parser.errors().size() > errors_before) unit.error = errors_before;
        out.units.push_back(std::move(unit));
    }
    out.errors = parser.errors();
    for (const Error& e : parser.lexer().errors()) out.errors.push_back(e);
    return out;
}

}  // namespace vesk
