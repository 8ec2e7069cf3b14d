"""A module's text parsed in parts (the import watcher's builds hand the interpreter lock back
between them) gives the very tree one parse gives, positions and all, whatever construct the
cuts fall into; a text the parts could read otherwise, or that does not parse, is left to the
whole parse."""
from __future__ import annotations

import ast

import pytest

from tessaly.fast import module_processor


def filler(count: int, start: int = 0) -> str:
    return "".join(f"def f{i}(a, b):\n    return a + b * {i}\n\n\n" for i in range(start, start + count))


def repeated(template: str, count: int) -> str:
    return "".join(template.format(i=i) for i in range(count))


# Constructs whose lines at the first column start with a name but go on a statement: a cut
# there must not split the statement.
STEPPED = {
    "plain": filler(400),
    "string lines at the first column": filler(50) + 'DOC = """\n' + repeated("name line {i}\n", 800) + '"""\n' + filler(300, 50),
    "f-string lines at the first column": filler(50) + 'TEXT = f"""\n' + repeated("{{x}} word{i}\n", 800) + '"""\n' + filler(300, 50),
    "bracket lines at the first column": filler(50) + "VALUES = [\n" + repeated("item{i},\n", 800) + "]\n" + filler(300, 50),
    "backslash continuations": repeated("v{i} = 1 + \\\nw{i}\n", 600) + filler(50),
    "compound statements": repeated("if c{i}:\n    pass\nelse:\n    pass\n"
                                    "try:\n    pass\nexcept E:\n    pass\nfinally:\n    pass\n"
                                    "for x in y:\n    pass\nelse:\n    pass\n"
                                    "@deco\n@other(1)\ndef g{i}():\n    pass\n"
                                    "@deco\nclass C{i}:\n    def __init__(self):\n        self.a = 1\n", 120),
    "match and async": repeated("match v{i}:\n    case 1:\n        pass\n    case _:\n        pass\n"
                                "async def h{i}():\n    await x\n", 200),
    "comments and semicolons": repeated("# comment {i}\na{i} = 1; b{i} = 2\n#\n", 400),
    "non-ascii text": repeated("café{i} = 'ü€{i}'  # naïve\ndef ß{i}(): return '🙂'\n", 300),
    "crlf line breaks": filler(400).replace("\n", "\r\n"),
    "cr line breaks": filler(400).replace("\n", "\r"),
    "unicode escapes and bytes": repeated("s{i} = '\\N{{BULLET}}\\x41'\nb{i} = b'\\x00\\n'\n", 400),
}


def dumped(tree) -> str:
    return ast.dump(tree, include_attributes=True)


@pytest.mark.parametrize("text", STEPPED.values(), ids=STEPPED.keys())
def test_parts_give_the_whole_parse(text):
    calls = []
    tree = module_processor.parse_in_steps(text, "mod.py", lambda: calls.append(1))
    assert tree is not None and calls, "the text was parsed whole"
    assert dumped(tree) == dumped(ast.parse(text, "mod.py"))
    compile(tree, "mod.py", "exec")


WHOLE = {
    "short text": filler(10),
    "form feed": filler(200) + "\f\n" + filler(200, 200),
    "grammar switch": "from __future__ import barry_as_FLUFL\n" + filler(400),
    "error at the end": filler(400) + "def broken(:\n    pass\n",
    "bracket left open in the middle": filler(200) + "x = (\n" + filler(200, 200),
    "null character": filler(200) + "x = '\0'\n" + filler(200, 200),
}


@pytest.mark.parametrize("text", WHOLE.values(), ids=WHOLE.keys())
def test_texts_the_parts_could_misread_are_parsed_whole(text):
    assert module_processor.parse_in_steps(text, "mod.py", lambda: None) is None


@pytest.mark.parametrize("text", [
    "VALUES = dict(\n" + repeated("key{i}=[{i}, 'v{i}'],\n", 3000) + ")\n",
    filler(100) + "broken = (\n" + filler(400, 100),
], ids=["one literal over the whole text", "bracket left open early"])
def test_a_statement_over_many_cuts_is_read_a_few_times(text, monkeypatch):
    """Where the cuts fall inside one statement, the parts that do not parse grow fast: the text
    is read a few times in all, not once per cut (a data module of megabytes held the lock for
    minutes)."""
    from tessaly.vexil.utils import ast_utils
    read = []
    whole = ast_utils.parse_source

    def counted(source, filename):
        read.append(len(source))
        return whole(source, filename)

    monkeypatch.setattr(ast_utils, "parse_source", counted)
    tree = module_processor.parse_in_steps(text, "mod.py", lambda: None)
    if tree is not None:
        assert dumped(tree) == dumped(ast.parse(text, "mod.py"))
    assert sum(read) < 5 * len(text), (len(read), sum(read), len(text))
