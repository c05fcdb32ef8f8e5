// Compiler.read_source: the core's own reading of a script, handed to editors as plain tuples
// (see vesk/analysis.py, which builds its model from them). The shapes:
//   result     (tokens, units, errors)
//   token      (kind, start, end): a TokenType and its place, 0-based code-point offsets, end
//              exclusive (a Python string's indices)
//   unit       (first, end, start, stop, tree): tokens [first, end), from the start of the first
//              (`start`) to the end of the last (`stop`, code points); tree a statement, or the
//              index of the declaration's error in `errors` when it failed
// With `trees` false, the tokens are left out and a unit's tree is None when it parsed: a long
// script's declarations are told apart cheaply, and each new one is then read alone.
//   statement  (kind, first, end, ...):
//     0 group (name, params, body)      1 use (name)       2 if (links, else_body), each link
//     (condition, invert, body); an `else if` chain is one statement with a link per `if`
//     3 while (condition, invert, body) 4 call (name, args): an arg is a word's token index or
//     an expression                     5 parallel (race, calls)      6 assignment (name, value)
//     7 return  8 yield  9 break
//   expression (first, end): its tokens
// Names are token indices. Only block bodies nest, at most Parser::max_depth deep: expressions
// are flat and else chains are loops, so converting never recurses further.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "binding.h"
#include "frontend/outline.h"

namespace raviru {

namespace {

// Byte offsets to code-point offsets, asked in order (or again at the last place): the text is
// counted once.
class CodePoints {
public:
    explicit CodePoints(std::string_view text) : text_(text) {}
    Py_ssize_t at(std::size_t byte) {
        if (byte < byte_) byte_ = count_ = 0;
        for (; byte_ < byte && byte_ < text_.size(); ++byte_) {
            if ((static_cast<unsigned char>(text_[byte_]) & 0xC0) != 0x80) ++count_;
        }
        return count_;
    }
    // Where a token of this text starts, in bytes.
    std::size_t offset_of(const vesk::Token& t) const { return t.offset_in(text_); }

private:
    std::string_view text_;
    std::size_t byte_ = 0;
    Py_ssize_t count_ = 0;
};

class Converter {
public:
    explicit Converter(const vesk::SourceOutline& o) : o_(o) {}

    PyObject* tokens(CodePoints& at) {
        PyRef out = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(o_.tokens.size())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < o_.tokens.size(); ++i) {
            const vesk::Token& t = o_.tokens[i];
            const std::size_t offset = at.offset_of(t);
            const Py_ssize_t start = at.at(offset);
            PyObject* item = Py_BuildValue("(inn)", static_cast<int>(t.ty), start, at.at(offset + t.lexeme.size()));
            if (!item) return nullptr;
            PyTuple_SET_ITEM(out.borrow(), static_cast<Py_ssize_t>(i), item);
        }
        return out.release();
    }

    PyObject* statement(const vesk::Stmt& s) {
        const Py_ssize_t first = index_from(s.span), end = index_after(s.span);
        switch (s.node.index()) {
            case 0: {
                const auto& g = std::get<vesk::GroupStmt>(s.node);
                PyRef params = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(g.params.size())));
                if (!params) return nullptr;
                for (std::size_t i = 0; i < g.params.size(); ++i) {
                    PyObject* n = PyLong_FromSsize_t(index_of(g.params[i]));
                    if (!n) return nullptr;
                    PyTuple_SET_ITEM(params.borrow(), static_cast<Py_ssize_t>(i), n);
                }
                PyRef body = PyRef::consuming(list(g.statements));
                if (!body) return nullptr;
                return Py_BuildValue("(innnOO)", 0, first, end, index_of(g.name), params.borrow(), body.borrow());
            }
            case 1:
                return Py_BuildValue("(innn)", 1, first, end, index_of(std::get<vesk::UseStmt>(s.node).name));
            case 2: {
                PyRef links = PyRef::consuming(PyList_New(0));
                if (!links) return nullptr;
                const vesk::Stmt* at = &s;
                const vesk::StmtList* rest = nullptr;
                for (;;) {
                    const auto& link = std::get<vesk::IfStmt>(at->node);
                    PyRef cond = PyRef::consuming(expression(*link.condition));
                    PyRef body = cond ? PyRef::consuming(list(link.then_branch)) : PyRef();
                    if (!body) return nullptr;
                    PyRef item = PyRef::consuming(Py_BuildValue("(OOO)", cond.borrow(), link.invert ? Py_True : Py_False, body.borrow()));
                    if (!item || PyList_Append(links.borrow(), item.borrow()) < 0) return nullptr;
                    rest = &link.else_branch;
                    if (rest->size() != 1 || (*rest)[0]->node.index() != 2) break;
                    at = (*rest)[0].get();
                }
                PyRef links_tuple = PyRef::consuming(PyList_AsTuple(links.borrow()));
                PyRef orelse = links_tuple ? PyRef::consuming(list(*rest)) : PyRef();
                if (!orelse) return nullptr;
                return Py_BuildValue("(innOO)", 2, first, end, links_tuple.borrow(), orelse.borrow());
            }
            case 3: {
                const auto& w = std::get<vesk::WhileStmt>(s.node);
                PyRef cond = PyRef::consuming(expression(*w.condition));
                PyRef body = cond ? PyRef::consuming(list(w.body)) : PyRef();
                if (!body) return nullptr;
                return Py_BuildValue("(innOOO)", 3, first, end, cond.borrow(), w.invert ? Py_True : Py_False, body.borrow());
            }
            case 4: return call(std::get<vesk::ExecStmt>(s.node));
            case 5: {
                const auto& p = std::get<vesk::ParallelStmt>(s.node);
                PyRef calls = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(p.calls.size())));
                if (!calls) return nullptr;
                for (std::size_t i = 0; i < p.calls.size(); ++i) {
                    PyObject* c = call(p.calls[i]);
                    if (!c) return nullptr;
                    PyTuple_SET_ITEM(calls.borrow(), static_cast<Py_ssize_t>(i), c);
                }
                return Py_BuildValue("(innOO)", 5, first, end, p.race ? Py_True : Py_False, calls.borrow());
            }
            case 6: {
                const auto& v = std::get<vesk::VarStmt>(s.node);
                PyRef value = PyRef::consuming(expression(*v.value));
                if (!value) return nullptr;
                return Py_BuildValue("(innnO)", 6, first, end, index_of(v.name), value.borrow());
            }
            default:
                return Py_BuildValue("(inn)", static_cast<int>(s.node.index()), first, end);
        }
    }

private:
    Py_ssize_t index_from(const vesk::Span& s) const { return static_cast<Py_ssize_t>(o_.token_from(s)); }
    Py_ssize_t index_after(const vesk::Span& s) const { return static_cast<Py_ssize_t>(o_.token_after(s)); }
    // A token of the tree is a copy of a recorded one; an artificial token has no index (-1).
    Py_ssize_t index_of(const vesk::Token& t) const { return index_of(t.lexeme); }
    Py_ssize_t index_of(const vesk::Name& name) const { return index_of(name.lexeme); }

    // A token's text is a view of the source, found by where it starts (tokens are recorded in
    // source order); text from elsewhere (an artificial token's) has no index.
    Py_ssize_t index_of(std::string_view word) const {
        const auto at = reinterpret_cast<std::uintptr_t>(word.data());
        const auto it = std::lower_bound(o_.tokens.begin(), o_.tokens.end(), at, [](const vesk::Token& t, std::uintptr_t a) {
            return reinterpret_cast<std::uintptr_t>(t.lexeme.data()) < a;
        });
        return it != o_.tokens.end() && it->lexeme.data() == word.data() ? it - o_.tokens.begin() : -1;
    }

    PyObject* expression(const vesk::Expr& e) { return Py_BuildValue("(nn)", index_from(e.span), index_after(e.span)); }

    PyObject* call(const vesk::ExecStmt& c) {
        PyRef args = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(c.args.size())));
        if (!args) return nullptr;
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const vesk::ast::Arg& a = c.args[i];
            PyObject* item = a.is_word() ? PyLong_FromSsize_t(index_of(a.word())) : expression(a.value());
            if (!item) return nullptr;
            PyTuple_SET_ITEM(args.borrow(), static_cast<Py_ssize_t>(i), item);
        }
        const vesk::Span span = c.span.known() ? c.span : c.name.span;
        return Py_BuildValue("(innnO)", 4, index_from(span), index_after(span), index_of(c.name), args.borrow());
    }

    PyObject* list(const vesk::StmtList& stmts) {
        PyRef out = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(stmts.size())));
        if (!out) return nullptr;
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            PyObject* s = statement(*stmts[i]);
            if (!s) return nullptr;
            PyTuple_SET_ITEM(out.borrow(), static_cast<Py_ssize_t>(i), s);
        }
        return out.release();
    }

    const vesk::SourceOutline& o_;
};

}  // namespace

PyObject* compiler_read_source(PyObject*, PyObject* args, PyObject* kwds) {
    return guarded([&]() -> PyObject* {
        PyObject* source = nullptr;
        int trees = 1;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "U|p:read_source", VESK_KW("source", "trees"), &source, &trees)) {
            return nullptr;
        }
        auto text = text_of(source, true);
        if (!text) return nullptr;
        const vesk::SourceOutline outline = vesk::read_outline(*text);
        Converter convert(outline);
        CodePoints at(*text);
        PyRef tokens = PyRef::consuming(trees ? convert.tokens(at) : PyTuple_New(0));
        if (!tokens) return nullptr;
        PyRef units = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(outline.units.size())));
        if (!units) return nullptr;
        for (std::size_t i = 0; i < outline.units.size(); ++i) {
            const auto& u = outline.units[i];
            PyRef tree = PyRef::consuming(!u.statement ? PyLong_FromSize_t(u.error)
                                          : trees      ? convert.statement(*u.statement)
                                                       : Py_NewRef(Py_None));
            if (!tree) return nullptr;
            const vesk::Token& from = outline.tokens[u.first_token];
            const vesk::Token& to = outline.tokens[u.end_token - 1];
            const Py_ssize_t start = at.at(at.offset_of(from));
            PyObject* item = Py_BuildValue("(nnnnO)", static_cast<Py_ssize_t>(u.first_token),
                                           static_cast<Py_ssize_t>(u.end_token), start, at.at(at.offset_of(to) + to.lexeme.size()),
                                           tree.borrow());
            if (!item) return nullptr;
            PyTuple_SET_ITEM(units.borrow(), static_cast<Py_ssize_t>(i), item);
        }
        PyRef errors = PyRef::consuming(PyTuple_New(static_cast<Py_ssize_t>(outline.errors.size())));
        if (!errors) return nullptr;
        for (std::size_t i = 0; i < outline.errors.size(); ++i) {
            PyObject* e = new_vesk_error(outline.errors[i]);
            if (!e) return nullptr;
            PyTuple_SET_ITEM(errors.borrow(), static_cast<Py_ssize_t>(i), e);
        }
        return Py_BuildValue("(OOO)", tokens.borrow(), units.borrow(), errors.borrow());
    });
}

}  // namespace raviru
