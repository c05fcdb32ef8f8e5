// What an editor needs of a script, read by the compiler's own lexer and parser: every token with
// its place, and the top-level declarations one by one, those that parse with their trees and
// those that failed with their errors. An editor shows a half-typed script, so a syntax error in
// one declaration must not hide the others.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "frontend/ast.h"
#include "frontend/lexer.h"  // Token, Span and Error, by way of the lexer that makes them

namespace vesk {

struct SourceOutline {
    struct Unit {
        std::size_t first_token = 0;  // the declaration's tokens: [first_token, end_token)
        std::size_t end_token = 0;    // (a failed one's run to where recovery stopped)
        StmtPtr statement;            // null when the declaration failed
        std::size_t error = 0;        // a failed declaration's error, an index into `errors`
    };
    std::vector<Token> tokens;  // views into the source, in order
    std::vector<Unit> units;
    std::vector<Error> errors;  // the syntax errors in the order found, then the lexer's

    // The index of the first token that starts at or after the place where `span` starts, or
    // ends (`after`); tokens.size() when there is none. Trees keep spans; an editor indexes.
    std::size_t token_from(const Span& span) const;
    std::size_t token_after(const Span& span) const;
};

// Reads `source`, which must outlive the result (tokens and trees are views into it). Throws
// only std::bad_alloc.
SourceOutline read_outline(std::string_view source);

}  // namespace vesk
