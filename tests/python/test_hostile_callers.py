"""The Python surface against callers that send what no well-behaved host would: documents built to
exhaust the stack, containers that lie about their contents, values that are not numbers, files
that never end, text without bounds."""

import subprocess
import sys
import textwrap

import pytest

from ostrel import ActionContext, Gate

PERMIT_ALL_TOML = '[[policy]]\nname = "all"\neffect = "permit"\nconditions = []\n'


def run_python(code, timeout=120):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )


# Each document nests far deeper than the readers accept; each carrier must refuse it with a
# ValueError, on the main thread and on a thread with a small stack, without the process dying.
DEEP_DOCUMENTS = """
    import json, os, tempfile, threading
    from ostrel import Gate

    PERMIT_ALL = '[[policy]]\\nname = "all"\\neffect = "permit"\\nconditions = []\\n'
    deep_key = "a" + ".a" * 40000
    tomls = [deep_key + " = 1", "[" + deep_key + "]", "[[" + deep_key + "]]",
             "[policy]\\n" + deep_key + " = 1", "p = { " + deep_key + " = 1 }"]
    deep_json = '{"policies": ' + "[" * 100000 + "]" * 100000 + "}"
    nested = []
    for _ in range(100000):
        nested = [nested]
    path = os.path.join(tempfile.mkdtemp(), "deep.json")
    with open(path, "w") as f:
        f.write(deep_json)

    def refused(build, start):
        try:
            build()
        except ValueError as e:
            assert str(e).startswith(start), str(e)[:200]
        else:
            raise AssertionError("a deep document was accepted")

    def attempt():
        gate = Gate(PERMIT_ALL)
        for text in tomls:
            refused(lambda: Gate(text), "policy parse error: nesting deeper than 128 levels at line ")
            refused(lambda: gate.reload(text), "policy parse error: nesting deeper than 128 levels at line ")
        refused(lambda: Gate.from_json_string(deep_json), "policy JSON parse error: ")
        refused(lambda: Gate.from_json_file(path), "policy JSON parse error: ")
        refused(lambda: Gate.from_dict({"policies": nested}), "policy dict parse error: nesting deeper")

    attempt()
    failures = []
    def on_thread():
        try:
            attempt()
        except BaseException as e:
            failures.append(repr(e)[:300])
    threading.stack_size(256 * 1024)
    t = threading.Thread(target=on_thread)
    t.start()
    t.join()
    assert not failures, failures
    print("survived")
"""


def test_deep_documents_are_refused_by_every_constructor_and_reload_without_a_crash():
    out = run_python(DEEP_DOCUMENTS)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert out.stdout.strip() == "survived"
