"""Reading a module's type stub and the module itself side by side: the public
names each declares, the parameters of each function and method, and the
docstrings. Used by tests/test_stubs.py.

A function of a module is either bound by the binder (its signature is the
binder's `__nb_signature__`) or a native entry point of the C API (its
`__text_signature__`, read by `inspect.signature`); both are read the same
way here, so an entry point may move from one kind to the other.
"""

import ast
import inspect
import re
from dataclasses import dataclass

# Parameter kinds, as both sides are reduced to.
POSITIONAL_ONLY = "positional-only"
POSITIONAL = "positional-or-keyword"
VAR_POSITIONAL = "*args"
KEYWORD_ONLY = "keyword-only"
VAR_KEYWORD = "**kwargs"


@dataclass(frozen=True)
class Param:
    name: str
    kind: str
    has_default: bool

    def __str__(self):
        mark = "=" if self.has_default else ""
        return f"{self.name}{mark} ({self.kind})"


def params_of_ast(args: ast.arguments):
    out = []
    positional = args.posonlyargs + args.args
    first_default = len(positional) - len(args.defaults)
    for i, a in enumerate(positional):
        kind = POSITIONAL_ONLY if i < len(args.posonlyargs) else POSITIONAL
        out.append(Param(a.arg, kind, i >= first_default))
    if args.vararg:
        out.append(Param(args.vararg.arg, VAR_POSITIONAL, False))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        out.append(Param(a.arg, KEYWORD_ONLY, d is not None))
    if args.kwarg:
        out.append(Param(args.kwarg.arg, VAR_KEYWORD, False))
    return out


_KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: POSITIONAL_ONLY,
    inspect.Parameter.POSITIONAL_OR_KEYWORD: POSITIONAL,
    inspect.Parameter.VAR_POSITIONAL: VAR_POSITIONAL,
    inspect.Parameter.KEYWORD_ONLY: KEYWORD_ONLY,
    inspect.Parameter.VAR_KEYWORD: VAR_KEYWORD,
}


def runtime_callable(obj):
    """The callable behind a class member (a static or class method's
    function), or the object itself."""
    if isinstance(obj, (staticmethod, classmethod)):
        return obj.__func__
    return obj


def runtime_params(obj):
    """The parameters of a function or method of a built module, or None
    when it declares none that can be read (one that takes anything)."""
    fn = runtime_callable(obj)
    nb = getattr(fn, "__nb_signature__", None)
    if nb:
        if len(nb) != 1:
            return None  # overloads: not compared
        text = re.sub(r"\\\d+", "...", nb[0][0])
        tree = ast.parse(text + ": ...")
        return params_of_ast(tree.body[0].args)
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return None
    params = [Param(p.name, _KINDS[p.kind], p.default is not inspect.Parameter.empty)
              for p in sig.parameters.values()]
    if [p.kind for p in params][-2:] == [VAR_POSITIONAL, VAR_KEYWORD] and len(params) <= 3:
        return None  # (self, /, *args, **kwargs): the C API's generic constructor
    return params


def runtime_doc(obj):
    """A function's, class's or module's own docstring, as the interpreter
    shows it (the binder's signature line left out), or None."""
    fn = runtime_callable(obj)
    nb = getattr(fn, "__nb_signature__", None)
    if nb is not None:
        doc = nb[0][1] if len(nb) == 1 else None
    elif isinstance(fn, type):
        doc = fn.__dict__.get("__doc__")
    else:
        doc = getattr(fn, "__doc__", None)
    return inspect.cleandoc(doc) if doc else None


def is_static(fn: ast.FunctionDef):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def is_classmethod(fn: ast.FunctionDef):
    return any(isinstance(d, ast.Name) and d.id == "classmethod" for d in fn.decorator_list)


def is_property(fn: ast.FunctionDef):
    return any((isinstance(d, ast.Name) and d.id == "property")
               or (isinstance(d, ast.Attribute) and d.attr in ("setter", "deleter"))
               for d in fn.decorator_list)


def declared_names(body):
    """Names a stub body declares: functions, classes, annotated or assigned
    names, and names imported under their own name (re-exports) or as
    modules."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.setdefault(node.target.id, node)
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name):
                    names.setdefault(t.id, node)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            for alias in node.names:
                if alias.asname and (isinstance(node, ast.Import) or alias.asname == alias.name):
                    names.setdefault(alias.asname, node)
    return names


def compare_function(where, stub_fn: ast.FunctionDef, runtime_obj, *, method):
    """Problems between a stub's function and the module's: its parameters
    (names, kinds, which have defaults) and its docstring."""
    problems = []
    expected = runtime_params(runtime_obj)
    declared = params_of_ast(stub_fn.args)
    if method and not is_static(stub_fn):
        declared = declared[1:]  # self or cls
        if expected is not None and not isinstance(runtime_obj, staticmethod):
            expected = expected[1:]
    if expected is not None and declared != expected:
        problems.append(f"{where}: the stub declares ({', '.join(map(str, declared))}) "
                        f"but the module takes ({', '.join(map(str, expected))})")
    doc = runtime_doc(runtime_obj)
    stub_doc = ast.get_docstring(stub_fn)
    if doc != stub_doc and not stub_fn.name.startswith("__"):
        problems.append(f"{where}: docstring {stub_doc!r} in the stub, {doc!r} in the module")
    return problems


def own_members(cls):
    return {k for k in vars(cls) if not k.startswith("_")}


def compare_class(where, stub_cls: ast.ClassDef, cls):
    problems = []
    doc = runtime_doc(cls)
    if doc != ast.get_docstring(stub_cls):
        problems.append(f"{where}: docstring {ast.get_docstring(stub_cls)!r} in the stub, {doc!r} in the module")
    declared = declared_names(stub_cls.body)
    init = declared.get("__init__")
    init_params = {p.name for p in params_of_ast(init.args)} if isinstance(init, ast.FunctionDef) else set()
    runtime_names = own_members(cls)
    for name in sorted(runtime_names - set(declared)):
        problems.append(f"{where}.{name}: in the module, not in the stub")
    for name, node in sorted(declared.items()):
        if name.startswith("__") and name not in ("__init__",):
            continue
        if not hasattr(cls, name):
            # An attribute that the constructor sets from its argument of the
            # same name lives on the instance.
            if not (isinstance(node, ast.AnnAssign) and name in init_params):
                problems.append(f"{where}.{name}: in the stub, not in the module")
            continue
        member = inspect.getattr_static(cls, name)
        if isinstance(node, ast.FunctionDef) and not is_property(node):
            if name == "__init__" and "__init__" not in vars(cls):
                continue
            problems += compare_function(f"{where}.{name}", node, member, method=True)
    return problems


def compare_module(module, stub_text):
    """Every problem between a module and its stub, as text."""
    name = module.__name__
    tree = ast.parse(stub_text)
    problems = []
    if runtime_doc(module) != ast.get_docstring(tree):
        problems.append(f"{name}: module docstring differs")
    declared = declared_names(tree.body)
    public_stub = {k for k in declared if not k.startswith("_")}
    public_runtime = {k for k in vars(module) if not k.startswith("_")}
    for k in sorted(public_runtime - public_stub):
        problems.append(f"{name}.{k}: in the module, not in the stub")
    for k in sorted(public_stub - public_runtime):
        problems.append(f"{name}.{k}: in the stub, not in the module")
    for k in sorted(public_stub & public_runtime):
        node, obj = declared[k], getattr(module, k)
        if isinstance(node, ast.FunctionDef):
            problems += compare_function(f"{name}.{k}", node, obj, method=False)
        elif isinstance(node, ast.ClassDef):
            if not isinstance(obj, type):
                problems.append(f"{name}.{k}: a class in the stub, {type(obj).__name__} in the module")
            elif obj.__module__ == name:
                problems += compare_class(f"{name}.{k}", node, obj)
    return problems
