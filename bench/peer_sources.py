"""One generated program in three languages, line for line: Vesk, Lua and Python.

The Vesk text is the one bench_compile.cpp generates (assignments with arithmetic, conditionals,
loops, native calls, groups, parallel and race blocks); the Lua and Python texts say the same
thing in their languages (blocks become `then ... end` or indented suites, groups functions,
parallel and race blocks calls with one function per branch). Lua names are ASCII only, so
non-ASCII names are spelled with one `x` per byte: the Lua text keeps the Vesk text's length.
"""
from dataclasses import dataclass


@dataclass(frozen=True)
class Names:
    var: str     # a variable
    action: str  # a native action
    word: str    # a bare word argument
    group: str   # prefix of group names
    text: str    # string contents, no quotes or backslashes


ASCII = Names("count", "move", "left", "walk", "hello world")
UNICODE = Names("gr\u00f6\u00dfe", "beweg\u00e9", "links\u2192", "\u79fb\u52d5",
                "\u00ab h\u00e9llo w\u00f6rld \u00bb \u65e5\u672c\u8a9e e\u0301")


@dataclass(frozen=True)
class Sources:
    vesk: str
    lua: str
    python: str


def ascii_name(name):
    return "".join(c if c.isascii() else "x" * len(c.encode()) for c in name)


def generate(lines, n):
    v, act, w, g, t = n.var, n.action, n.word, n.group, n.text
    lv, lact, lg = ascii_name(v), ascii_name(act), ascii_name(g)
    vesk = [f"$a = 1; $b = 2; $c = -3; $d = false; $done = false; $n = 0; ${v} = 4;"]
    lua = [f"local a, b, c, d, done, n = 1, 2, -3, false, false, 0; {lv} = 4"]
    py = [f"a = 1; b = 2; c = -3; d = False; done = False; n = 0; {v} = 4"]
    for i in range(1, lines):
        k = str(i)
        case = i % 8
        if case == 0:
            vesk.append(f"${v}{k} = $a * 3 + ($b - 2) / 4 ^ 2 - |$c|;")
            lua.append(f"{lv}{k} = a * 3 + (b - 2) / 4 ^ 2 - math.abs(c)")
            py.append(f"{v}{k} = a * 3 + (b - 2) / 4 ** 2 - abs(c)")
        elif case == 1:
            vesk.append(f"if ${v} > 10 and not $done {{ {act} {w} ${v}; }} else {{ wait 1.5; }}")
            lua.append(f"if {lv} > 10 and not done then {lact}('{w}', {lv}) else wait(1.5) end")
            py.append(f"if {v} > 10 and not done:\n    {act}('{w}', {v})\nelse:\n    wait(1.5)")
        elif case == 2:
            vesk.append("while $n < 100 { $n += 1; yield; }")
            lua.append("while n < 100 do n = n + 1; coroutine.yield() end")
            py.append("while n < 100:\n    n += 1\n    pause()")
        elif case == 3:
            vesk.append(f"group {g}{k} to $p {{ {act} to $p * 2; return; }}")
            lua.append(f"function {lg}{k}(p) {lact}('to', p * 2) do return end end")
            py.append(f"def {g}{k}(p):\n    {act}('to', p * 2)\n    return")
        elif case == 4:
            vesk.append(f'parallel {{ {act} {w} 1; wait 2; say "{t}"; }}')
            lua.append(f"parallel(function() {lact}('{w}', 1) end, function() wait(2) end, "
                       f"function() say(\"{t}\") end)")
            py.append(f"parallel(lambda: {act}('{w}', 1), lambda: wait(2), lambda: say('{t}'))")
        elif case == 5:
            vesk.append(f"race {{ {g}3 to 3; wait 0.5; }}")
            lua.append(f"race(function() {lg}3(3) end, function() wait(0.5) end)")
            py.append(f"race(lambda: {g}3(3), lambda: wait(0.5))")
        elif case == 6:
            vesk.append(f"say '{t}' ${v} -7 {w}; # {t}")
            lua.append(f"say('{t}', {lv}, -7, '{w}') -- {t}")
            py.append(f"say('{t}', {v}, -7, '{w}')  # {t}")
        else:
            vesk.append(f"unless $a == $b or $c != 0 {{ ${v} *= 2; }} else if $d {{ stop; }}")
            lua.append(f"if not (a == b or c ~= 0) then {lv} = {lv} * 2 elseif d then stop() end")
            py.append(f"if not (a == b or c != 0):\n    {v} *= 2\nelif d:\n    stop()")
    return Sources("\n".join(vesk) + "\n", "\n".join(lua) + "\n", "\n".join(py) + "\n")
