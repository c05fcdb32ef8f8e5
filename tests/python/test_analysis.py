"""vesk.analysis (where names are) and vesk.lints (the warnings), on their own."""

import sys
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT / "python") not in sys.path:
    sys.path.insert(0, str(ROOT / "python"))

from test_robustness import SETTINGS, source_text, token_soup  # noqa: E402
from vesk import words  # noqa: E402
from vesk.analysis import analyze, tokenize  # noqa: E402
from vesk.lints import lint  # noqa: E402
from vesk.lsp import compile_errors, is_syntax_error  # noqa: E402


@pytest.mark.parametrize("text, tokens", [
    ("5. .5 1.2.3", [("number", "5."), ("word", ".5"), ("number", "1.2"), ("word", ".3")]),
    ("-5 - 5 -= $a-1", [("number", "-5"), ("operator", "-"), ("number", "5"), ("operator", "-="),
                        ("ident", "$a"), ("number", "-1")]),
    ("!= ! !go 3rd a;", [("operator", "!="), ("word", "!"), ("word", "!go"), ("number", "3"), ("word", "rd"),
                         ("word", "a"), ("punct", ";")]),
    ("$a.b $ xor True race", [("ident", "$a"), ("word", ".b"), ("ident", "$"), ("word", "xor"), ("word", "True"),
                              ("keyword", "race")]),
    ("say 'a\"b' # note\n\"x\ny\"", [("word", "say"), ("string", "'a\"b'"), ("string", '"x\ny"')]),
    ("move 1 -", [("word", "move"), ("number", "1")]),  # a final minus ends the text
    ('say "open', [("word", "say")]),
    # A combining mark joins the space before it into one cluster, a word's, not white space.
    ("use \u0301 ;\n\u0301", [("word", "use \u0301"), ("punct", ";"), ("word", "\u0301")]),
])
def test_tokens_part_where_the_languages_lexer_parts_them(text, tokens):
    assert [(t.kind, t.text) for t in tokenize(text)[0]] == tokens


def test_names_scopes_and_positions_of_a_script():
    a = analyze((ROOT / "examples" / "hosts" / "demo.vsk").read_text(encoding="utf-8"))
    assert not a.problems
    assert [g.name.text for g in a.groups] == ["drive", "patrol", "__end"]
    assert sorted(a.uses) == ["battery", "found", "position"]
    assert {s.group.name.text if s.group else None: sorted(s.variables) for s in a.scopes} == {
        None: ["speed"], "drive": ["x"], "patrol": ["i", "legs"], "__end": []}
    patrol = a.scopes[2]
    assert [a.position(t.start) for t in patrol.variables["i"]] == [(16, 4), (17, 10), (22, 8)]
    # A call refers to the declaration before it; positions round-trip.
    call = next(c for c in a.calls if c.name.text == "drive")
    assert a.group_for(call.name) is a.groups[0]
    assert a.offset(*a.position(call.name.start)) == call.name.start


def test_a_failed_declaration_keeps_what_was_read_of_it():
    a = analyze("group g $a to {\n  say $a\n")
    assert [p.message for p in a.problems] == ["Expect expression"]
    (group,) = a.groups
    assert group.broken and [p.text for p in group.params] == ["$a", "to"]
    assert [t.text for t in a.scopes[1].variables["a"]] == ["$a", "$a"]


@SETTINGS
@given(source_text)
def test_any_text_is_analysed_and_linted_without_raising(text):
    a = analyze(text)
    lint(a, ["move"], ["speed"])
    assert all(0 <= t.start < t.end <= len(text) for t in a.tokens)
    for offset in (0, len(text) // 2, len(text)):
        a.token_at(offset), a.scope_at(offset)


@settings(SETTINGS, max_examples=200)
@given(token_soup)
def test_syntax_errors_are_found_where_the_compiler_finds_them(text):
    errors = compile_errors(text, [])
    core = any(is_syntax_error(e) for e, _ in errors)
    assert bool(analyze(text).problems) == core, errors


# Lints: (script, actions the host registers, expected warnings as (code, line, column), 1-based).
LINTS = [
    # V001: a missing `;` turns the next statement into arguments.
    ('notify "done"\nheat to 20;', ["notify", "heat"], [("V001", 2, 1)]),
    ('notify "done"\n  If $x;', ["notify"], [("V001", 2, 3)]),
    ("group g {}\nsay 1\ng;", [], [("V001", 3, 1)]),
    ("parallel { notify 1\n heat; }", ["notify", "heat"], [("V001", 2, 2)]),
    ('notify "done" heat;', ["notify", "heat"], []),
    ('say "a"\n  "b" 2 there;', ["say"], []),
    ('notify "done"\nheat to 20; # vesk: ignore[V001]', ["notify", "heat"], []),
    ('notify "done"\nheat to 20; # vesk: ignore[V002, V003]', ["notify", "heat"], [("V001", 2, 1)]),
    # V002
    ("group g {}\ngroup g {}\ngroup g { }", [], [("V002", 2, 7), ("V002", 3, 7)]),
    ("group g {}\ngroup h {}", [], []),
    ("group g {}\ngroup g {} # vesk: ignore[V002]", [], []),
    # V003
    ("race { }\nparallel {\n}", [], [("V003", 1, 1), ("V003", 2, 1)]),
    ("race { a; }", [], []),
    # V004: assigned on some paths only.
    ("if $c { $x = 1; }\nsay $x;", [], [("V004", 2, 5)]),
    ("while $c { $x = 1; }\nsay $x;", [], [("V004", 2, 5)]),
    ("$n = 0;\nuntil $n > 3 { $n += 1; if $n == 2 { $t = $n; } }\nsay $t;", [], [("V004", 3, 5)]),
    ("group g $a { if $a { $y = 1; } say $y; }", [], [("V004", 1, 36)]),
    ("if $c { $x = 1; } else { $x = 2; }\nsay $x;", [], []),
    ("unless $c { return; } else { $x = 1; }\nsay $x;", [], []),
    ("while true { $x = 1; break; }\nsay $x;", [], []),
    ("$x = 1;\nif $c { $x = 2; }\nsay $x;", [], []),
    ("if $c { $x = 1; say $x; }", [], []),
    ("use $p;\nif $c { $p = 1; }\nsay $p;", [], []),
    ("say $never;", [], []),  # never assigned: the compiler's error, not a warning
    # V005
    ("group g { return; say 1; say 2; }", [], [("V005", 1, 19)]),
    ("while $c { break; $x = 1; }", [], [("V005", 1, 19)]),
    ("if $c { return; } else { return; }\nsay 1;", [], [("V005", 2, 1)]),
    ("group g { if $c { return; } say 1; }", [], []),
    # A declaration with a syntax error is left to the compiler; the others are still linted.
    ("group g { return; say 1 }\nrace { }", [], [("V003", 2, 1)]),
]


@pytest.mark.parametrize("text, actions, expected", LINTS)
def test_lint(text, actions, expected):
    found = lint(analyze(text), actions)
    assert [(w.code, w.span.line + 1, w.span.column + 1) for w in found] == expected


def test_lint_messages_say_what_is_wrong():
    (w,) = lint(analyze('notify "done"\nheat to 20;'), ["notify", "heat"])
    assert w.describe("s.vsk") == ("s.vsk:2:1: warning: 'heat' is read as an argument of 'notify' on an earlier "
                                   "line; is a ';' missing before it? [V001]")


# The core's own reading, and the one list of words.

WORD, IDENT, KEYWORD_KINDS = 25, 26, set(range(30, 51)) - {33}  # token kinds; no keyword spells Xor


def test_the_list_of_words_is_the_cores():
    import raviru

    kinds = [raviru.Compiler.read_source(word)[0][0][0] for word in sorted(words.KEYWORDS)]
    assert set(kinds) == KEYWORD_KINDS and len(kinds) == len(KEYWORD_KINDS)  # each keyword kind, once
    for ch in map(chr, range(33, 127)):
        tokens = raviru.Compiler.read_source(f"a{ch}b")[0]
        one_word = [kind for kind, start, end in tokens if (start, end) == (0, 3)] == [WORD]
        assert one_word == (ch not in words.RESERVED_CHARACTERS), ch


def test_read_source_gives_tokens_places_and_trees():
    import raviru

    text = 'use $p;\ngroup g w $v { if $v { say w; } else unless $p { } else { yield; } }\n$x += é 1;\nrace { a 1; }\n'
    tokens, units, errors = raviru.Compiler.read_source(text)
    assert [text[s:e] for _, s, e in tokens[:4]] == ["use", "$p", ";", "group"]
    assert [(text[s:e], tree if isinstance(tree, int) else tree[0]) for _, _, s, e, tree in units] == [
        ("use $p;", 1), (text.split("\n")[1], 0), ("$x += é 1;", 1 - 1), ("race { a 1; }", 5)]
    assert [str(e) for e in errors] == ["[line 3] Expect expression"]
    kind, first, end, name, params, body = units[1][4]
    assert (tokens[name][1], [text[tokens[p][1]:tokens[p][2]] for p in params]) == (text.index("g w"), ["w", "$v"])
    ((ladder, _, _, links, orelse),) = body
    assert ladder == 2 and [invert for _, invert, _ in links] == [False, True] and orelse[0][0] == 8


def test_read_source_names_the_tokens_of_a_call():
    import raviru

    text = "move left $a + 1 é;\nparallel { turn right; }\n"
    tokens, units, _ = raviru.Compiler.read_source(text)
    word = lambda i: text[tokens[i][1]:tokens[i][2]]  # noqa: E731
    kind, _, _, name, args = units[0][4]
    assert (kind, word(name), word(args[0]), word(args[2])) == (4, "move", "left", "é")
    assert [word(i) for i in range(*args[1])] == ["$a", "+", "1"]  # an expression: its tokens
    ((_, _, _, name, args),) = units[1][4][4]  # the parallel block's one call
    assert (word(name), word(args[0])) == ("turn", "right")


@st.composite
def edits(draw):
    """A script and an edit of it: a stretch replaced by other text."""
    text = draw(token_soup)
    start = draw(st.integers(0, len(text)))
    end = draw(st.integers(start, min(len(text), start + 12)))
    return text, start, end, draw(st.sampled_from(["", ";", "}", "{", "if $a {", '"', "group g {", " else { }", "x", "\n"]) | token_soup)


def shape(a):
    """What an analysis says, placed: units, tokens, comments, errors, statements and warnings."""
    return ([u.text for u in a.units], [(t.kind, t.text, t.start) for t in a.tokens], [(c.text, c.start) for c in a.comments],
            [(e.kind, e.message, e.line, e.column) for e in a.errors],
            [(s.kind, s.first.start, s.broken) for s in a.statements],
            [(w.code, w.span) for w in lint(a, ["move"], ["speed"])])


@settings(SETTINGS, max_examples=300)
@given(edits())
def test_an_edit_read_again_in_part_reads_as_the_whole(edit):
    text, start, end, insert = edit
    before = analyze(text)
    lint(before, ["move"], ["speed"])  # the lints' kept results must follow the edit too
    after = text[:start] + insert + text[end:]
    again = analyze(after, before)
    assert "".join(u.text for u in again.units) == after
    assert shape(again) == shape(analyze(after))
