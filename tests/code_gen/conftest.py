import pathlib
import sys

# The plain-Python reference (ast_reference.py) sits next to these tests.
sys.path.insert(0, str(pathlib.Path(__file__).parent))
