"""Plain-Python reference of the source parser and validator, written directly
over the runtime's `ast`: the tests and the benchmark compare the native
modules against it."""
import ast


def _is_metadata_target(stmt):
    if not (isinstance(stmt, ast.Assign) and len(stmt.targets) == 1):
        return None
    target = stmt.targets[0]
    if isinstance(target, ast.Name) and target.id.startswith("__") and target.id.endswith("__"):
        return target.id
    return None


def _entry(node):
    return {"name": node.name, "docstring": ast.get_docstring(node)}


def describe(tree):
    """What the source parser's `parse` should give for `tree`."""
    metadata = {}
    for stmt in tree.body:
        name = _is_metadata_target(stmt)
        if name is not None:
            try:
                metadata[name] = ast.literal_eval(stmt.value)
            except Exception:
                metadata[name] = None
    imports = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            imports.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            imports.add(node.module)
    functions = [_entry(s) for s in tree.body if isinstance(s, ast.FunctionDef)]
    classes = []
    for stmt in tree.body:
        if isinstance(stmt, ast.ClassDef):
            entry = _entry(stmt)
            entry["methods"] = [_entry(m) for m in stmt.body if isinstance(m, ast.FunctionDef)]
            classes.append(entry)
    return {"metadata": metadata, "imports": list(imports), "functions": functions, "classes": classes}


def judge(code):
    """What the source validator's `validate` should give for `code`."""
    try:
        tree = ast.parse(code)
    except SyntaxError as exc:
        return {"syntax_valid": False, "syntax_error": str(exc) or "Unknown syntax error.",
                "missing_metadata": [], "docstring_warnings": []}
    return judge_tree(tree)


def judge_tree(tree, required=("__author__", "__version__")):
    """`judge` for source that parsed into `tree`."""
    present = {name for name in map(_is_metadata_target, tree.body) if name is not None}
    warnings = []
    for stmt in tree.body:
        if isinstance(stmt, ast.FunctionDef):
            if not ast.get_docstring(stmt):
                warnings.append(f"Function '{stmt.name}' is missing a docstring.")
        elif isinstance(stmt, ast.ClassDef):
            if not ast.get_docstring(stmt):
                warnings.append(f"Class '{stmt.name}' is missing a docstring.")
            for m in stmt.body:
                if isinstance(m, ast.FunctionDef) and m.name != "__init__" and not ast.get_docstring(m):
                    warnings.append(f"Method '{stmt.name}.{m.name}' is missing a docstring.")
    return {"syntax_valid": True, "syntax_error": "",
            "missing_metadata": [k for k in required if k not in present], "docstring_warnings": warnings}
