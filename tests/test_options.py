"""Reload options in source comments: one-line comments, regions and what they cover."""
import ast
import pickle
import textwrap

import pytest

from conftest import run_python

options = pytest.importorskip("tessaly.vexil.source_analysis.options")
errors = pytest.importorskip("tessaly.vexil.source_analysis.option_errors")

NO, BEFORE, AFTER = options.NoReloadOption, options.BeforeReloadOption, options.AfterReloadOption


def lines_of(text):
    return textwrap.dedent(text).splitlines(keepends=True)


def names(opts):
    return sorted(o.name for o in opts)


@pytest.mark.parametrize("text, line, expected", [
    ("x = 1  # tessaly: no_reload\n", 1, [("no_reload", 1, "no_reload")]),
    ("# tessaly: no_reload, after_reload\nx = 1\n", 2, [("after_reload", 1, "after_reload"), ("no_reload", 1, "no_reload")]),
    # the statement's own line wins over the line above
    ("# tessaly: after_reload\nx = 1  # tessaly: no_reload\n", 2, [("no_reload", 2, "no_reload")]),
    # a code line above does not count, nor a comment two lines up
    ("y = 0  # tessaly: no_reload\nx = 1\n", 2, []),
    ("# tessaly: no_reload\n\nx = 1\n", 3, []),
    ("#tessaly:no_reload\nx = 1\n", 2, [("no_reload", 1, "no_reload")]),
    ("# tessaly : no_reload\nx = 1\n", 2, []),
    ("# Tessaly: no_reload\nx = 1\n", 2, []),
    ("x = 1  # tessaly: no_reload_please\n", 1, [("no_reload", 1, "no_reload_please")]),
    ("x = 1  # tessaly: no_reload, no_reload\n", 1, [("no_reload", 1, "no_reload")]),
    ("s = '# tessaly: no_reload'\n", 1, [("no_reload", 1, "no_reload'")]),
    ("x = 1  # tessaly: no_reload # tessaly: after_reload\n", 1,
     [("no_reload", 1, "no_reload # tessaly: after_reload")]),
    ("x = 1\n", 1, []),
])
def test_parse_comment(text, line, expected):
    found = options.OptionParser.parse_comment(text.splitlines(keepends=True), line)
    assert sorted((o.name, o.line, o.text) for o in found) == expected


@pytest.mark.parametrize("text, name", [
    ("x = 1  # tessaly:\n", ""),
    ("x = 1  # tessaly: no_reload,\n", ""),
    ("x = 1  # tessaly: foo\n", "foo"),
])
def test_parse_comment_unknown_option(text, name):
    with pytest.raises(errors.UnknownOptionError) as info:
        options.OptionParser.parse_comment([text], 1)
    assert info.value.name == name and info.value.line == 1
    assert info.value.message == f'Unknown option "{name}" (line: 1)'
    assert info.value.args == ()


def test_option_values_compare_by_kind_only():
    assert NO(line=3) == NO(line=9, text="other")
    assert NO(line=3) != BEFORE(line=3)
    assert {NO(line=1), NO(line=2), AFTER(line=3)} == {NO(line=5), AFTER(line=7)}
    first = NO(line=1, text="first")
    s = {first}
    s.add(NO(line=2, text="second"))
    assert next(iter(s)).text == "first"
    assert [k.name for k in options.OptionParser.option_types] == ["no_reload", "before_reload", "after_reload"]
    assert BEFORE(line=1).text == "before_reload"


def test_error_messages():
    assert errors.UnclosedOptionGroupError(line=4, name="no_reload").message == 'Unclosed option group "no_reload" (line: 4)'
    with pytest.raises(NotImplementedError):
        errors.OptionError(line=1).message


def visit(source):
    text = options.preprocess_option_comments(textwrap.dedent(source))
    tree = ast.parse(text)
    visitor = options.OptionGroupVisitor(text.splitlines(keepends=True))
    visitor.start(tree)
    return tree, visitor


def covered(tree, visitor, line):
    """Options of the top-level statement that starts at `line`."""
    stmt = next(s for s in tree.body if s.lineno == line)
    return names(visitor.option_groups.get(stmt))


def test_region_covers_whole_statements_until_its_end():
    tree, v = visit("""\
        # tessaly begin: no_reload
        def f():
            return 1
        x = 1
        # tessaly end
        y = 2
    """)
    assert covered(tree, v, 2) == ["no_reload"]
    ret = tree.body[1].body[0]
    assert names(v.option_groups.get(ret)) == ["no_reload"]
    assert names(v.option_groups.get(tree.body[2].value)) == ["no_reload"]
    assert covered(tree, v, 5) == []  # the end marker itself
    assert covered(tree, v, 6) == []
    assert v.option_errors == [] and not v.active_options


def test_nested_regions_and_comment_inside_region():
    tree, v = visit("""\
        # tessaly begin: no_reload
        # tessaly begin: after_reload
        a = 1  # tessaly: before_reload
        # tessaly end
        b = 2
        # tessaly end
        c = 3
    """)
    assert covered(tree, v, 3) == ["after_reload", "before_reload", "no_reload"]
    assert covered(tree, v, 5) == ["no_reload"]
    assert covered(tree, v, 7) == []


def test_function_comment_covers_its_body_and_decorator_rule():
    tree, v = visit("""\
        def f():  # tessaly: before_reload
            return 1
        # tessaly: no_reload
        @staticmethod
        def g():
            pass
    """)
    f, g = tree.body
    assert names(v.option_groups.get(f.body[0].value)) == ["before_reload"]
    assert names(v.option_groups.get(g.decorator_list[0])) == ["no_reload"]
    assert names(v.option_groups.get(g)) == []


def test_unknown_option_in_method_stops_only_the_rest_of_its_body():
    tree, v = visit("""\
        class C:
            def a(self): pass  # tessaly: no_reload
            def b(self): pass  # tessaly: bogus
            def c(self): pass  # tessaly: no_reload
        x = 1  # tessaly: after_reload
    """)
    cls = tree.body[0]
    assert [e.message for e in v.option_errors] == ['Unknown option "bogus" (line: 3)']
    assert names(v.option_groups.get(cls.body[0])) == ["no_reload"]
    assert names(v.option_groups.get(cls.body[2])) == []
    assert covered(tree, v, 5) == ["after_reload"]


@pytest.mark.parametrize("source, messages", [
    ("# tessaly begin: no_reload\nx = 1\n# tessaly begin: after_reload\ny = 2\n",
     ['Unclosed option group "no_reload" (line: 1)', 'Unclosed option group "after_reload" (line: 3)']),
    ("# tessaly begin:\nx = 1  # tessaly: no_reload\n", ['Unknown option "" (line: 1)']),
    # a closing comment with no open region is an option error, the module still loads
    ("x = 1\n# tessaly end\ny = 2  # tessaly: no_reload\n",
     ['Option group end without a begin "# tessaly end" (line: 2)']),
])
def test_region_errors_are_collected(source, messages):
    tree, v = visit(source)
    assert [e.message for e in v.option_errors] == messages


def test_unknown_region_option_stops_the_rest_of_the_module():
    tree, v = visit("# tessaly begin: bogus\nx = 1  # tessaly: no_reload\n")
    assert covered(tree, v, 2) == []
    assert not v.open_groups


@pytest.mark.parametrize("line, rewritten", [
    ("# tessaly begin: no_reload\n", "__qz_option_group_start__(' no_reload')\n"),
    ("# tessaly end\n", "__qz_option_group_end__()\n"),
    ("# tessaly endless and more\n", "__qz_option_group_end__()\n"),
    ("    # tessaly begin: no_reload\n", "    # tessaly begin: no_reload\n"),
    ("# tessaly begin: a\\\"b\n", "__qz_option_group_start__(' a\\\\\"b')\n"),
])
def test_preprocess_rewrites_region_lines(line, rewritten):
    assert options.preprocess_option_comments("x = 1\n" + line + "y = 2\n") == "x = 1\n" + rewritten + "y = 2\n"


def test_region_text_never_becomes_code():
    source = '# tessaly begin: no_reload", __import__("os").system("echo pwned"), "\nx = 1\n# tessaly end\n'
    text = options.preprocess_option_comments(source)
    tree = ast.parse(text)
    call = tree.body[0].value
    assert len(call.args) == 1 and isinstance(call.args[0], ast.Constant)
    assert call.args[0].value == ' no_reload", __import__("os").system("echo pwned"), "'


def test_preprocess_leaves_multiline_strings_alone():
    source = 'doc = """\n# tessaly begin: no_reload\n# tessaly end\n"""\n# tessaly end\n'
    text = options.preprocess_option_comments(source)
    assert text.splitlines()[:4] == source.splitlines()[:4]
    assert text.splitlines()[4] == "__qz_option_group_end__()"
    assert len(text.splitlines()) == len(source.splitlines())


def test_markers_are_builtins_that_do_nothing():
    import builtins
    assert builtins.__qz_option_group_start__(" no_reload", 1) is None
    assert builtins.__qz_option_group_end__() is None


def test_option_groups_get_and_pickle():
    groups = options.OptionGroups()
    node = ast.parse("x = 1").body[0]
    assert groups.get(ast.arguments()) == set() and not groups.groups
    got = groups.get(node)
    assert got == set() and len(groups.groups) == 1
    groups.add(node, NO(line=1))
    groups.update(node, {NO(line=2, text="later"), AFTER(line=2)})
    assert names(groups.get(node)) == ["after_reload", "no_reload"]
    assert next(o for o in groups.get(node) if o.name == "no_reload").line == 1
    back = pickle.loads(pickle.dumps(groups))
    assert back.groups == groups.groups
    assert back.get(node) == groups.get(node)


def test_options_survive_a_fresh_process():
    data = pickle.dumps({NO(line=4, text="no_reload_x")})
    res = run_python(f"""
        import pickle
        (opt,) = pickle.loads({data!r})
        print(type(opt).__module__, type(opt).__name__, opt.line, opt.text)
    """)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["tessaly.vexil.source_analysis.options", "NoReloadOption", "4", "no_reload_x"]
