"""The words and characters of the language, for everything in this package that colours or
completes Vesk text (the server, the Pygments lexer, the TextMate grammar of the editors/ folder,
which is generated from here). A test holds them equal to what the core's lexer does."""

# Every keyword, grouped by what a highlighter makes of it.
DECLARATIONS = ("group", "use")
CONSTANTS = ("true", "false", "nil")
OPERATOR_WORDS = ("and", "or", "not")
CONTROL = ("if", "unless", "else", "while", "until", "break", "yield", "return", "parallel", "race")
# Reserved: keywords that start no statement and may not be a name.
RESERVED = ("sequence", "deadline")

KEYWORDS = frozenset(DECLARATIONS + CONSTANTS + OPERATOR_WORDS + CONTROL + RESERVED)
# Keywords worth offering where a statement or an expression is written.
COMPLETABLE = tuple(sorted(KEYWORDS - set(RESERVED)))

# The characters that end a bare word, besides white space.
RESERVED_CHARACTERS = "(){}|-+*/%^!=<>#$\"';"


def _class(chars: str) -> str:
    """A regular-expression character class body of `chars`."""
    return "".join("\\" + c if c in "\\-]^" else c for c in chars)


# What ends a bare word, and a bare word, as regular expressions (Python's and Oniguruma's alike).
NOT_WORD = rf"\s{_class(RESERVED_CHARACTERS)}"
WORD = rf"(?:[^\s0-9{_class(RESERVED_CHARACTERS)}][^{NOT_WORD}]*|![^{NOT_WORD}]*)"


def textmate_grammar(grammar: dict) -> dict:
    """The TextMate grammar of editors/vscode with its word patterns made from the lists above;
    `python -m vesk.words GRAMMAR` writes them into the file."""
    end = f"(?![^{NOT_WORD}])"
    any_keyword = f"(?:{'|'.join(DECLARATIONS + CONSTANTS + OPERATOR_WORDS + CONTROL + RESERVED)}){end}"
    repository = dict(grammar["repository"])
    repository["group"] = {
        "comment": "A group declaration: the keyword and the group's name.",
        "match": f"(group){end}\\s+(?!{any_keyword})({WORD})",
        "captures": {"1": {"name": "storage.type.group.vesk"}, "2": {"name": "entity.name.function.vesk"}},
    }
    repository["keyword"] = {"patterns": [
        {"name": "storage.type.vesk", "match": f"(?:{'|'.join(DECLARATIONS)}){end}"},
        {"name": "constant.language.vesk", "match": f"(?:{'|'.join(CONSTANTS)}){end}"},
        {"name": "keyword.operator.word.vesk", "match": f"(?:{'|'.join(OPERATOR_WORDS)}){end}"},
        {"name": "keyword.control.vesk", "match": f"(?:{'|'.join(CONTROL + RESERVED)}){end}"},
    ]}
    repository["call"] = {
        "comment": "A word that starts a statement names the action or group it calls.",
        "match": f"(?:^|(?<=[;{{}}]))\\s*(?!{any_keyword})({WORD})",
        "captures": {"1": {"name": "entity.name.function.call.vesk"}},
    }
    repository["word"] = {
        "comment": "Any other bare word: a word argument or a word parameter.",
        "name": "constant.other.word.vesk",
        "match": WORD,
    }
    return {**grammar, "repository": repository}


if __name__ == "__main__":
    import json
    import sys

    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        grammar = json.load(f)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(textmate_grammar(grammar), f, indent=2, ensure_ascii=False)
        f.write("\n")
