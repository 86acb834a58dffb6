"""The type stubs of _ostrel_engine against the module itself: every name and member, and the
parameter names of every callable that states its signature."""

import ast
import inspect
import pathlib

import pytest

import ostrel
from ostrel import _ostrel_engine as engine

STUBS = pathlib.Path(ostrel.__file__).with_name("_ostrel_engine.pyi")


def stub_tree():
    """The stubbed classes with their members (a stub-only base lends its own, as inheritance
    does), the stub-only classes (marked @type_check_only) and the functions."""
    tree = ast.parse(STUBS.read_text())
    classes, stub_only, functions = {}, {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for base in node.bases:
                members.update(stub_only[base.id])
            members.update({n.name: n for n in node.body if isinstance(n, ast.FunctionDef)})
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            (stub_only if "type_check_only" in decorators else classes)[node.name] = members
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = node
    return classes, stub_only, functions


CLASSES, STUB_ONLY_CLASSES, FUNCTIONS = stub_tree()
REGISTERED_CLASSES = [n for n in engine.__all__ if isinstance(getattr(engine, n), type)]
REGISTERED_FUNCTIONS = [n for n in engine.__all__ if not isinstance(getattr(engine, n), type)]
# Module helpers outside __all__ (the logging bridge and the policy checker use them).
PRIVATE_FUNCTIONS = [n for n in dir(engine) if n.startswith("_") and not n.startswith("__")
                     and callable(getattr(engine, n))]


def public_members(cls):
    return sorted(n for n in vars(cls) if not n.startswith("_"))


def stub_params(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    return [n for n in names if n not in ("self", "cls")]


def runtime_params(obj):
    try:
        signature = inspect.signature(obj)
    except (ValueError, TypeError):
        return None
    return [n for n in signature.parameters if n not in ("self", "cls", "$self", "$cls")]


def test_every_registered_name_is_in_the_stubs():
    assert set(REGISTERED_CLASSES) <= set(CLASSES)
    assert set(REGISTERED_FUNCTIONS) <= set(FUNCTIONS)
    assert PRIVATE_FUNCTIONS and set(PRIVATE_FUNCTIONS) <= set(FUNCTIONS)


def test_the_stubs_name_nothing_the_module_lacks():
    assert set(CLASSES) <= set(REGISTERED_CLASSES)
    # Stub-only classes exist for type checkers alone: private, and absent from the module.
    assert all(n.startswith("_") and not hasattr(engine, n) for n in STUB_ONLY_CLASSES)
    assert set(FUNCTIONS) <= set(REGISTERED_FUNCTIONS) | set(PRIVATE_FUNCTIONS)


@pytest.mark.parametrize("name", REGISTERED_CLASSES)
def test_class_members_match(name):
    cls = getattr(engine, name)
    stub = CLASSES[name]
    assert public_members(cls) == sorted(n for n in stub if not n.startswith("_"))
    # A class takes arguments exactly when its docstring carries a constructor signature.
    constructible = cls.__text_signature__ is not None
    assert ("__new__" in stub) == constructible
    if constructible:
        assert stub_params(stub["__new__"]) == runtime_params(cls)
    for member in public_members(cls):
        params = runtime_params(getattr(cls, member))
        if params is not None and not isinstance(vars(cls)[member], property):
            assert stub_params(stub[member]) == params, member


@pytest.mark.parametrize("name", REGISTERED_FUNCTIONS + PRIVATE_FUNCTIONS)
def test_function_parameters_match(name):
    assert stub_params(FUNCTIONS[name]) == runtime_params(getattr(engine, name))
