"""Signatures of the native callables.

Every native callable declares its parameters once, as the line a stub would
show (``def gas_conductance(pressure: float, gap_distance: float, gas: str =
'N2') -> float``).  The native binding reads that line at import through
:func:`parse` (names, kinds, defaults) and binds the caller's arguments by it;
:func:`signature_of` gives ``inspect.signature`` the same parameters, so the
signature shown, the stub and the defaults a call uses are one text.
"""

from __future__ import annotations

import ast
import inspect
from typing import Any

__all__ = ["parse", "signature_of"]

# The parameter kinds as the native binder numbers them.
POSITIONAL_ONLY = 0
POSITIONAL_OR_KEYWORD = 1
VAR_POSITIONAL = 2
KEYWORD_ONLY = 3
VAR_KEYWORD = 4

_NO_DEFAULT = object()


def _segment(text: str, node: ast.AST | None) -> str:
    if node is None:
        return ""
    return ast.get_source_segment(text, node) or ""


def _default(text: str, node: ast.expr) -> Any:
    try:
        return ast.literal_eval(node)
    except ValueError:
        raise ValueError(
            f"default {_segment(text, node)!r} of {text!r} is not a literal; a declared default must be one"
        ) from None


def parse(text: str) -> tuple[str, list[tuple[str, int, bool, Any, str]], str]:
    """(name, parameters, return annotation) of one ``def`` line.

    Each parameter is (name, kind, has_default, default, annotation text);
    kinds as numbered above.  A default is a Python literal, evaluated once.
    """
    source = text + ": ..."
    tree = ast.parse(source)
    if len(tree.body) != 1 or not isinstance(tree.body[0], ast.FunctionDef):
        raise ValueError(f"not a single def line: {text!r}")
    fn = tree.body[0]
    a = fn.args
    params: list[tuple[str, int, bool, Any, str]] = []
    positional = [(p, POSITIONAL_ONLY) for p in a.posonlyargs] + [(p, POSITIONAL_OR_KEYWORD) for p in a.args]
    first_default = len(positional) - len(a.defaults)
    for i, (p, kind) in enumerate(positional):
        if i >= first_default:
            params.append((p.arg, kind, True, _default(source, a.defaults[i - first_default]),
                           _segment(source, p.annotation)))
        else:
            params.append((p.arg, kind, False, None, _segment(source, p.annotation)))
    if a.vararg is not None:
        params.append((a.vararg.arg, VAR_POSITIONAL, False, None, _segment(source, a.vararg.annotation)))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        if d is None:
            params.append((p.arg, KEYWORD_ONLY, False, None, _segment(source, p.annotation)))
        else:
            params.append((p.arg, KEYWORD_ONLY, True, _default(source, d), _segment(source, p.annotation)))
    if a.kwarg is not None:
        params.append((a.kwarg.arg, VAR_KEYWORD, False, None, _segment(source, a.kwarg.annotation)))
    return fn.name, params, _segment(source, fn.returns)


_KINDS = {
    POSITIONAL_ONLY: inspect.Parameter.POSITIONAL_ONLY,
    POSITIONAL_OR_KEYWORD: inspect.Parameter.POSITIONAL_OR_KEYWORD,
    VAR_POSITIONAL: inspect.Parameter.VAR_POSITIONAL,
    KEYWORD_ONLY: inspect.Parameter.KEYWORD_ONLY,
    VAR_KEYWORD: inspect.Parameter.VAR_KEYWORD,
}


def _from_text(text: str, defaults: Any, drop_first: bool) -> inspect.Signature | None:
    try:
        _, params, returns = parse(text)
    except (SyntaxError, ValueError):
        params = None
    if params is None:
        # a line whose defaults are not literals: nanobind's own signature
        # text, where each default stands as "\\N" for the N-th entry of the
        # defaults tuple it gives beside it
        return _from_placeholders(text, defaults, drop_first)
    out = [
        inspect.Parameter(name, _KINDS[kind], default=default if has else inspect.Parameter.empty,
                          annotation=annotation or inspect.Parameter.empty)
        for name, kind, has, default, annotation in params
    ]
    if drop_first and out:
        out = out[1:]
    return inspect.Signature(out, return_annotation=returns or inspect.Signature.empty)


def _from_placeholders(text: str, defaults: Any, drop_first: bool) -> inspect.Signature | None:
    values = tuple(defaults) if isinstance(defaults, tuple) else ()
    stand_ins = {f"\\{i}": f"__nb_default_{i}" for i in range(len(values))}
    line = text
    for key in sorted(stand_ins, key=len, reverse=True):
        line = line.replace(key, stand_ins[key])
    try:
        tree = ast.parse(line + ": ...")
    except SyntaxError:
        return None
    fn = tree.body[0]
    if not isinstance(fn, ast.FunctionDef):
        return None
    lookup = {name: values[i] for i, name in enumerate(stand_ins.values())}
    source = line + ": ..."

    def value(node: ast.expr) -> Any:
        if isinstance(node, ast.Name) and node.id in lookup:
            return lookup[node.id]
        try:
            return ast.literal_eval(node)
        except ValueError:
            return _segment(source, node)

    a = fn.args
    out = []
    positional = [(p, inspect.Parameter.POSITIONAL_ONLY) for p in a.posonlyargs] + [
        (p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in a.args]
    first_default = len(positional) - len(a.defaults)
    for i, (p, kind) in enumerate(positional):
        d = value(a.defaults[i - first_default]) if i >= first_default else inspect.Parameter.empty
        out.append(inspect.Parameter(p.arg, kind, default=d,
                                     annotation=_segment(source, p.annotation) or inspect.Parameter.empty))
    if a.vararg is not None:
        out.append(inspect.Parameter(a.vararg.arg, inspect.Parameter.VAR_POSITIONAL))
    for p, d in zip(a.kwonlyargs, a.kw_defaults):
        out.append(inspect.Parameter(p.arg, inspect.Parameter.KEYWORD_ONLY,
                                     default=inspect.Parameter.empty if d is None else value(d),
                                     annotation=_segment(source, p.annotation) or inspect.Parameter.empty))
    if a.kwarg is not None:
        out.append(inspect.Parameter(a.kwarg.arg, inspect.Parameter.VAR_KEYWORD))
    if drop_first and out:
        out = out[1:]
    try:
        return inspect.Signature(out, return_annotation=_segment(source, fn.returns) or inspect.Signature.empty)
    except ValueError:
        return None


def signature_of(func: Any) -> inspect.Signature | None:
    """The signature of a native function or bound method, from the line it
    declares (None when it declares more than one, or none that reads)."""
    bound = hasattr(func, "__self__") and hasattr(func, "__func__")
    target = func.__func__ if bound else func
    try:
        overloads = target.__nb_signature__
    except AttributeError:
        return None
    if len(overloads) != 1:
        return None
    text, _doc, defaults = overloads[0]
    return _from_text(text, defaults, bound)
