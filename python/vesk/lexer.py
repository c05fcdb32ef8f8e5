"""A Pygments lexer for Vesk source, registered under the name `vesk` (files `*.vsk`).

Tokens follow the language's own lexer: `#` comments to the end of the line, strings in double or
single quotes with no escapes (they may span lines), numbers with an optional leading minus sign
written directly before the first digit and an optional fraction, `$` names, operators, and bare
words. A bare word that starts a statement (a call), or follows `group`, is highlighted as a
function name; the other words are call arguments and group parameters.
"""

from __future__ import annotations

from pygments.lexer import RegexLexer
from pygments.token import Comment, Keyword, Name, Number, Operator, Punctuation, String, Whitespace

from vesk import words

_WORD = words.WORD

KEYWORDS = {
    **dict.fromkeys(words.DECLARATIONS, Keyword.Declaration),
    **dict.fromkeys(words.CONSTANTS, Keyword.Constant),
    **dict.fromkeys(words.OPERATOR_WORDS, Operator.Word),
    **dict.fromkeys(words.CONTROL + words.RESERVED, Keyword),
}


class VeskLexer(RegexLexer):
    name = "Vesk"
    aliases = ["vesk"]
    filenames = ["*.vsk"]
    mimetypes = ["text/x-vesk"]

    tokens = {
        "root": [
            (r"\s+", Whitespace),
            (r"#[^\n]*", Comment.Single),
            (r'"[^"]*"', String.Double),
            (r"'[^']*'", String.Single),
            (r"-?[0-9]+(?:\.[0-9]*)?", Number),
            (r"\$[\w]*", Name.Variable),
            (r"[-+*/%^]=|==|!=|<=|>=|[-+*/%^=<>]", Operator),
            (r"[{}();|]", Punctuation),
            (_WORD, Name),
        ]
    }

    def get_tokens_unprocessed(self, text, stack=("root",)):
        statement_start = True  # at the start of the text, and after ; { }
        after_group = False
        for index, token, value in super().get_tokens_unprocessed(text, stack):
            if token in (Whitespace, Comment.Single):
                yield index, token, value
                continue
            if token is Name:
                if value in KEYWORDS:
                    token = KEYWORDS[value]
                elif statement_start or after_group:
                    token = Name.Function
            after_group = value == "group" and token is Keyword.Declaration
            statement_start = token is Punctuation and value in ";{}"
            yield index, token, value
