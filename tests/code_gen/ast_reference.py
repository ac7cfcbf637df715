"""Plain-Python reference of the source parser and validator, written directly
over the runtime's `ast` with the same structure (operations called through
the instance, the same log calls): the tests compare the native modules with
it, and bench/bench_code_analysis.py times them against it."""
import ast
import logging

logger = logging.getLogger("varnholt.code_gen.reference")


def _metadata_target(stmt):
    if isinstance(stmt, ast.Assign) and len(stmt.targets) == 1:
        target = stmt.targets[0]
        if isinstance(target, ast.Name) and target.id.startswith("__") and target.id.endswith("__"):
            return target.id
    return None


def _entry(node):
    return {"name": node.name, "docstring": ast.get_docstring(node)}


class ReferenceSift:
    def __init__(self, code=None, tree=None):
        self.logger = logger
        self.logger.info("Initializing Sourcesift")
        self.tree = ast.parse(code) if tree is None else tree

    def get_metadata(self):
        self.logger.info("Extracting metadata from code")
        metadata = {}
        for stmt in self.tree.body:
            name = _metadata_target(stmt)
            if name is not None:
                try:
                    metadata[name] = ast.literal_eval(stmt.value)
                except Exception:
                    metadata[name] = None
        return metadata

    def get_imports(self):
        self.logger.info("Extracting imports from code")
        imports = set()
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Import):
                imports.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.module:
                imports.add(node.module)
        return list(imports)

    def get_functions(self):
        self.logger.info("Extracting functions from code")
        return [_entry(s) for s in self.tree.body if isinstance(s, ast.FunctionDef)]

    def get_classes(self):
        self.logger.info("Extracting classes from code")
        classes = []
        for stmt in self.tree.body:
            if isinstance(stmt, ast.ClassDef):
                entry = _entry(stmt)
                entry["methods"] = [_entry(m) for m in stmt.body if isinstance(m, ast.FunctionDef)]
                classes.append(entry)
        return classes

    def parse(self):
        self.logger.info("Running full code parse")
        result = {"metadata": self.get_metadata(), "imports": self.get_imports(),
                  "functions": self.get_functions(), "classes": self.get_classes()}
        self.logger.debug("Parse result: %s", result)
        return result


class ReferenceJudge:
    def __init__(self, code=None, tree=None):
        self.logger = logger
        self.code, self.tree, self.syntax_error = code, tree, None
        self.logger.info("Initializing Sourcejudge")
        if tree is None:
            try:
                self.tree = ast.parse(code)
            except SyntaxError as exc:
                self.syntax_error = str(exc)
                self.logger.warning("Syntax error during parsing: %s", self.syntax_error)

    def validate_syntax(self):
        self.logger.info("Validating syntax")
        if self.tree is not None:
            return True, ""
        message = self.syntax_error or "Unknown syntax error."
        self.logger.error("Syntax validation failed: %s", message)
        return False, message

    def validate_metadata(self, required_keys=None):
        self.logger.info("Validating metadata fields in code")
        required = ["__author__", "__version__"] if required_keys is None else required_keys
        present = [] if self.tree is None else [n for n in map(_metadata_target, self.tree.body) if n]
        return [k for k in required if k not in present]

    def validate_docstrings(self):
        self.logger.info("Validating docstrings in functions and classes")
        warnings = []
        for stmt in self.tree.body:
            if isinstance(stmt, ast.FunctionDef):
                if not ast.get_docstring(stmt):
                    warnings.append(f"Function '{stmt.name}' is missing a docstring.")
            elif isinstance(stmt, ast.ClassDef):
                if not ast.get_docstring(stmt):
                    warnings.append(f"Class '{stmt.name}' is missing a docstring.")
                for m in stmt.body:
                    if isinstance(m, ast.FunctionDef) and m.name != "__init__" and not ast.get_docstring(m):
                        warnings.append(f"Method '{stmt.name}.{m.name}' is missing a docstring.")
        return warnings

    def validate(self):
        self.logger.info("Starting full code validation")
        valid, message = self.validate_syntax()
        metadata, docstrings = (self.validate_metadata(), self.validate_docstrings()) if valid else ([], [])
        report = {"syntax_valid": valid, "syntax_error": message,
                  "missing_metadata": metadata, "docstring_warnings": docstrings}
        self.logger.debug("Validation result: %s", report)
        return report


def describe(tree):
    """What the source parser's `parse` should give for `tree`."""
    return ReferenceSift(tree=tree).parse()


def judge(code):
    """What the source validator's `validate` should give for `code`."""
    return ReferenceJudge(code).validate()


def judge_tree(tree):
    """`judge` for source that parsed into `tree`."""
    return ReferenceJudge(tree=tree).validate()
