"""parse_sql_statement under tight resources: a stack limit changed while the process runs, threads with little
more stack than the parser needs, and little memory left. Each case runs in a child process, so a crash fails
the test instead of ending the run."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import pytest

from test_sql_classifier import DEEP_TEXTS

UNDER_ASAN = os.environ.get("VELMORA_UNDER_ASAN") == "1"
# The stack the classifier is measured to need on this build; below it a call moves to a thread of its own.
NEED = (768 if UNDER_ASAN else 512) << 10


def run_child(code, *args, stdin=""):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code), *map(str, args)],
                          input=stdin, env=env, cwd=tempfile.gettempdir(),
                          capture_output=True, text=True, timeout=300)


# Classifies the texts read from stdin, after the steps argv names: "call" makes a first call, "limit=N" lowers
# the stack limit to N bytes, "thread=N" runs the texts on a new thread with N bytes of stack.
DEEP_CHILD = r"""
    import json, resource, sys, threading
    import velmora._velmora_native as vn

    texts = json.load(sys.stdin)
    answers = []

    def run():
        for text in texts:
            try:
                answers.append(["ok", vn.parse_sql_statement(text)])
            except ValueError as exc:
                answers.append([type(exc).__name__, str(exc)])

    stack = 0
    for step in sys.argv[1:]:
        if step == "call":
            vn.parse_sql_statement("SELECT 1")
        elif step.startswith("limit="):
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            resource.setrlimit(resource.RLIMIT_STACK, (int(step[6:]), hard))
        elif step.startswith("thread="):
            stack = int(step[7:])
    if stack:
        threading.stack_size(stack)
        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
    else:
        run()
    print(json.dumps(answers))
"""


def deep_answers(*steps):
    done = run_child(DEEP_CHILD, *steps, stdin=json.dumps([text for _, text, _ in DEEP_TEXTS]))
    assert done.returncode == 0, f"the child died (status {done.returncode}):\n{done.stderr[-3000:]}"
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert len(answers) == len(DEEP_TEXTS)
    return answers


@pytest.fixture(scope="module")
def plain_answers():
    answers = deep_answers()
    for (label, _, accepted), (status, _) in zip(DEEP_TEXTS, answers):
        assert status == ("ok" if accepted else "ValueError"), label
    return answers


@pytest.mark.skipif(sys.platform != "linux", reason="the stack limit of the main thread is Linux's")
@pytest.mark.parametrize("steps", [
    ["call", f"limit={256 << 10}"],   # lowered after the stack's bounds were first read
    [f"limit={256 << 10}", "call"],   # lowered before
    ["call", f"limit={NEED}"],        # just the need: what the call's own frames took is no longer left
], ids=["lowered-after-a-call", "lowered-before-any-call", "lowered-to-the-need"])
def test_the_main_threads_stack_limit_holds_whenever_it_is_set(steps, plain_answers):
    assert deep_answers(*steps) == plain_answers


@pytest.mark.parametrize("extra", [4 << 10, 16 << 10, 64 << 10, 128 << 10])
def test_threads_with_just_over_the_needed_stack_answer_alike(extra, plain_answers):
    # Some of these run in place with barely the need left below the call, the others move to a thread.
    assert deep_answers(f"thread={NEED + extra}") == plain_answers
