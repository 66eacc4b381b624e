"""The named lock: names and paths, lock files and their metadata, exclusion between threads and processes.

Every test points TMPDIR at its own directory. Anything that could hang (a blocking take that has to wait) runs
in a child process with a time-out; the test process itself never waits: it takes blocking only names that
nobody else holds.
"""

import fcntl
import os
import queue
import re
import signal
import stat
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import velmora._velmora_native as vn
from conftest import child_env, raises_exactly, run_python

CHILD_TIMEOUT = 60


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.fixture
def name(tmpdir_env):
    # The registry of names is process-wide and never shrinks: each test uses a name of its own.
    return "test-" + uuid.uuid4().hex[:12]


# Children run from the root directory, so that a source tree in the working directory cannot shadow the
# package this test process imported.
CHILD_CWD = "/"


def run_script(script, *args, timeout=CHILD_TIMEOUT):
    """Runs a Python script in a child process; it must print ok and exit 0."""
    done = run_python("-c", textwrap.dedent(script), *args, timeout=timeout, cwd=CHILD_CWD)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stdout + done.stderr


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def metadata(path):
    with open(path) as f:
        return f.read()


HOLDER = r"""
import os, sys, time
import velmora._velmora_native as vn
lock = vn.VelmoraLock(sys.argv[1])
lease = None
print("ready", flush=True)
for line in sys.stdin:
    cmd = line.split()
    try:
        if cmd[0] == "take":
            if cmd[1] == "1":
                print("waiting", flush=True)
            lease = lock.take(owner="child", blocking=cmd[1] == "1")
            print("took", time.monotonic(), flush=True)
        elif cmd[0] == "release":
            time.sleep(float(cmd[1]))
            print("released", lease.release(), time.monotonic(), flush=True)
        elif cmd[0] == "crash":
            os._exit(3)
    except Exception as e:
        print("error", type(e).__name__, str(e), flush=True)
"""


class Holder:
    """A child process that takes and releases one lock on command; replies are read with time-outs."""

    def __init__(self, lock_name):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", HOLDER, lock_name], env=child_env(), cwd=CHILD_CWD,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        self.pid = self.proc.pid
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        self.expect("ready")

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put("eof")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, word, timeout=CHILD_TIMEOUT):
        line = self.lines.get(timeout=timeout)
        assert line.split(" ", 1)[0] == word, line
        return line

    def quiet_for(self, seconds):
        with pytest.raises(queue.Empty):
            line = self.lines.get(timeout=seconds)
            pytest.fail("unexpected reply: " + line)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


# --- names, paths and arguments ---------------------------------------------------------------------------------


def test_trimmed_names_give_one_path_and_touch_no_file(tmpdir_env):
    a, b = vn.VelmoraLock(" db\t"), vn.VelmoraLock.for_resource("db")
    assert a.name == b.name == "db"
    assert a.path == b.path == str(tmpdir_env / "velmora" / "locks" / "6462.lock")
    assert vn.VelmoraLock("\u00e9").path.endswith("/c3a9.lock")
    assert not (tmpdir_env / "velmora").exists()


@pytest.mark.parametrize("tmpdir", ["relative/dir", "", None])
def test_a_temp_dir_that_is_not_absolute_falls_back_to_tmp(monkeypatch, tmpdir):
    if tmpdir is None:
        monkeypatch.delenv("TMPDIR", raising=False)
    else:
        monkeypatch.setenv("TMPDIR", tmpdir)
    assert vn.VelmoraLock("x").path == "/tmp/velmora/locks/78.lock"


def test_a_path_that_is_not_utf8_is_shown_with_replacement(tmp_path, monkeypatch):
    monkeypatch.setitem(os.environb, b"TMPDIR", os.fsencode(tmp_path) + b"/\xff")
    assert vn.VelmoraLock("x").path == str(tmp_path) + "/\ufffd/velmora/locks/78.lock"


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: vn.VelmoraLock(" \u3000 "), ValueError, "lock name must be a non-empty string"),
        (lambda: vn.VelmoraLock.for_resource(""), ValueError, "lock name must be a non-empty string"),
        (lambda: vn.VelmoraLock(b"db"), TypeError, "argument 'name': 'bytes' object is not an instance of 'str'"),
        (lambda: vn.VelmoraLock("db").take(owner=" \n"), ValueError, "lock owner must be a non-empty string"),
        (lambda: vn.VelmoraLock("db").take(owner=1), TypeError,
         "argument 'owner': 'int' object is not an instance of 'str'"),
        # blocking is converted before the owner is checked
        (lambda: vn.VelmoraLock("db").take(owner=" ", blocking=1), TypeError,
         "argument 'blocking': 'int' object is not an instance of 'bool'"),
        (lambda: vn.VelmoraLock("db").take("me"), TypeError,
         "VelmoraLock.take() takes 0 positional arguments but 1 was given"),
        (lambda: vn.VelmoraLockLease(), TypeError, "cannot create 'velmora._velmora_native.VelmoraLockLease' instances"),
    ],
)
def test_argument_errors(tmpdir_env, call, error, text):
    with raises_exactly(error, text):
        call()
    assert not (tmpdir_env / "velmora").exists()


# --- lock files and metadata ------------------------------------------------------------------------------------


def test_metadata_lines_and_file_modes(name, tmpdir_env):
    lk = vn.VelmoraLock(name)
    lease = lk.take(owner="  worker 7 ")
    text = metadata(lk.path)
    lines = text.split("\n")
    assert len(lines) == 6 and lines[5] == ""
    assert lines[:4] == [f"name={name}", "owner=worker 7", f"pid={os.getpid()}", lines[3]]
    assert re.fullmatch(r"thread=ThreadId\(\d+\)", lines[3])
    first = int(re.fullmatch(r"acquired_time_ns=(-?\d+)", lines[4]).group(1))
    assert first <= lease.acquired_time_ns <= time.time_ns()
    assert (lease.lock_name, lease.owner, lease.is_released) == (name, "worker 7", False)
    assert stat.S_IMODE(os.stat(lk.path).st_mode) == 0o600
    for d in (tmpdir_env / "velmora", tmpdir_env / "velmora" / "locks"):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700
    assert lease.release() is True
    assert metadata(lk.path) == text  # released, the file stays as it was


def test_default_owner_names_the_taking_thread(name):
    lease = vn.VelmoraLock(name).take()
    ident = re.fullmatch(r"thread:(ThreadId\(\d+\))", lease.owner).group(1)
    assert f"\nthread={ident}\n" in metadata(vn.VelmoraLock(name).path)
    lease.release()


def test_metadata_is_written_unescaped(tmpdir_env):
    lk = vn.VelmoraLock("odd" + uuid.uuid4().hex[:6])
    with lk.take(owner="a\nb"):
        assert metadata(lk.path).split("\n")[1:3] == ["owner=a", "b"]


# --- in-process exclusion and leases ----------------------------------------------------------------------------


def test_non_blocking_take_of_a_held_name_is_refused_until_release(name):
    lk = vn.VelmoraLock(name)
    lease = lk.take(owner="first")
    before = metadata(lk.path)
    for other in (lk, vn.VelmoraLock(f" {name} "), vn.VelmoraLock.for_resource(name)):
        with raises_exactly(RuntimeError, f'Velmora lock "{name}" is already held'):
            other.take(owner="second", blocking=False)
    assert metadata(lk.path) == before  # the refused take touched nothing
    assert lease.release() is True and lease.release() is False and lease.is_released
    lk.take(blocking=False).release()


def test_already_held_text_quotes_the_name(tmpdir_env):
    lk = vn.VelmoraLock('q"' + uuid.uuid4().hex[:6] + "\tz")
    with lk.take():
        with raises_exactly(RuntimeError, 'Velmora lock "q\\"' + lk.name[2:-2] + '\\tz" is already held'):
            lk.take(blocking=False)


def test_with_block_releases_even_when_it_raises(name):
    lk = vn.VelmoraLock(name)
    lease = lk.take()
    with pytest.raises(KeyError):
        with lease as entered:
            assert entered is lease
            raise KeyError("boom")
    assert lease.is_released
    with lk.take() as inner:
        assert inner.release() is True  # released inside the block; leaving it is then a no-op
    assert inner.__exit__(None, None, None) is None
    # Entering a released lease gives it back; leaving does nothing, not even to the name's next holder.
    holder = lk.take()
    with lease as again:
        assert again is lease
    with pytest.raises(RuntimeError, match="is already held$"):
        vn.VelmoraLock(name).take(blocking=False)
    assert holder.release() is True


def test_dropped_lease_frees_the_name_and_a_lease_outlives_its_lock(name):
    lk = vn.VelmoraLock(name)
    lease = lk.take()
    del lease
    lk.take(blocking=False).release()
    # The lock object is gone at once; its lease keeps the name held, in this process and in the file.
    lease = vn.VelmoraLock(name).take()
    del lk
    with pytest.raises(RuntimeError, match="is already held$"):
        vn.VelmoraLock(name).take(blocking=False)
    assert lease.release() is True
    vn.VelmoraLock(name).take(blocking=False).release()


# --- failures leave nothing held and nothing open --------------------------------------------------------------


def assert_failing_take_leaves_nothing(lk, prefix):
    before = open_fds()
    for _ in range(2):  # the second take would say "already held" if the first had kept its hold
        with pytest.raises(RuntimeError) as info:
            lk.take(blocking=False)
        assert str(info.value).startswith(prefix), str(info.value)
    assert open_fds() == before
    return str(info.value)


def test_a_symbolic_link_at_the_lock_path_is_refused(name, tmpdir_env):
    lk = vn.VelmoraLock(name)
    os.makedirs(os.path.dirname(lk.path))
    victim = tmpdir_env / "precious.txt"
    victim.write_text("keep me")
    os.symlink(victim, lk.path)
    assert_failing_take_leaves_nothing(lk, "failed to open Velmora lock file: ")
    assert victim.read_text() == "keep me"


def test_anything_but_a_regular_file_is_refused(name):
    lk = vn.VelmoraLock(name)
    os.makedirs(os.path.dirname(lk.path))
    os.mkfifo(lk.path)
    text = assert_failing_take_leaves_nothing(lk, "failed to open Velmora lock file: ")
    assert text == "failed to open Velmora lock file: not a regular file"


def test_a_lock_directory_that_cannot_be_made(name, tmpdir_env):
    (tmpdir_env / "velmora").write_text("a file where the directory goes")
    assert_failing_take_leaves_nothing(vn.VelmoraLock(name), "failed to create Velmora lock directory: ")


# --- blocking waits, threads and signals (in child processes) --------------------------------------------------


def test_blocking_take_by_the_holding_thread_is_refused_at_once(name):
    run_script(
        """
        import sys, velmora._velmora_native as vn
        name = sys.argv[1]
        lease = vn.VelmoraLock(name).take()
        for lk in (vn.VelmoraLock(name), vn.VelmoraLock.for_resource(" " + name)):
            try:
                lk.take()
            except RuntimeError as e:
                assert str(e) == f'Velmora lock "{name}" is already held', e
            else:
                raise AssertionError("taken twice")
        lease.release()
        vn.VelmoraLock(name).take().release()
        print("ok")
        """,
        name,
    )


def test_blocking_take_waits_for_a_holder_thread_to_release(name):
    run_script(
        """
        import sys, threading, time, velmora._velmora_native as vn
        lk = vn.VelmoraLock(sys.argv[1])
        held = threading.Event()
        released_at = []
        def holder():
            lease = lk.take(owner="holder")
            held.set()
            time.sleep(0.3)  # needs the interpreter lock back while the main thread waits
            released_at.append(time.monotonic())
            lease.release()
        t = threading.Thread(target=holder)
        t.start()
        held.wait()
        lease = lk.take(owner="waiter")
        assert released_at and time.monotonic() >= released_at[0], "taken while the other thread held it"
        assert lease.owner == "waiter"
        t.join()
        # And the other way round: another thread waits for the main thread's lease.
        took_at = []
        t = threading.Thread(target=lambda: took_at.append(lk.take().release()))
        t.start()
        time.sleep(0.3)
        assert not took_at, "taken while the main thread held it"
        lease.release()
        t.join(timeout=10)
        assert took_at, "the waiting thread was not woken"
        print("ok")
        """,
        name,
    )


SIGINT_SCRIPT = """
import fcntl, os, signal, sys, threading, time, velmora._velmora_native as vn
signal.signal(signal.SIGINT, signal.default_int_handler)  # Ctrl-C raises even when started with SIGINT ignored
lk = vn.VelmoraLock(sys.argv[1])
if sys.argv[2] == "thread":  # another thread of this process holds the name
    box = []
    t = threading.Thread(target=lambda: box.append(lk.take(owner="other")))
    t.start(); t.join()
    release = box[0].release
else:  # another open file description holds the file lock
    os.makedirs(os.path.dirname(lk.path), exist_ok=True)
    fd = os.open(lk.path, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    release = lambda: fcntl.flock(fd, fcntl.LOCK_UN)
fds = len(os.listdir("/proc/self/fd"))
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    lk.take()
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("the wait was not interrupted")
assert time.monotonic() - start < 2.0
time.sleep(0.05)  # the timer thread has ended
assert len(os.listdir("/proc/self/fd")) == fds, "a descriptor was left open"
release()
lk.take(blocking=False).release()  # the interrupted take left no hold behind
print("ok")
"""


@pytest.mark.parametrize("holder", ["thread", "file"])
def test_ctrl_c_interrupts_a_blocking_wait(name, holder):
    run_script(SIGINT_SCRIPT, name, holder)


EXIT_SCRIPT = """
import fcntl, functools, gc, os, sys, threading, time, velmora._velmora_native as vn
lk = vn.VelmoraLock(sys.argv[1])
if sys.argv[2] == "thread":
    free = lk.take().release
else:
    os.makedirs(os.path.dirname(lk.path), exist_ok=True)
    fd = os.open(lk.path, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_EX)
    free = functools.partial(fcntl.flock, fd, fcntl.LOCK_UN)

class FreedAtExit:
    def __del__(self):
        self.free()
        self.sleep(0.3)  # gives the interpreter lock up while the interpreter is being finalized

# A garbage cycle, left for the last collection, which runs while the interpreter is being finalized.
gc.disable()
cycle = FreedAtExit()
cycle.free, cycle.sleep, cycle.cycle = free, time.sleep, cycle
del cycle, free
started = threading.Event()
def wait():
    started.set()
    lk.take()
threading.Thread(target=wait, daemon=True).start()
started.wait()
time.sleep(0.2)
print("ok")
"""


@pytest.mark.parametrize("holder", ["thread", "file"])
def test_a_daemon_thread_still_waiting_at_exit_does_not_crash_the_process(name, holder):
    # Its wait ends while the interpreter is being finalized, when taking the interpreter lock back would end
    # the thread by unwinding through the take.
    run_script(EXIT_SCRIPT, name, holder)


# --- across processes -------------------------------------------------------------------------------------------


def test_exclusion_with_another_process(name):
    lk = vn.VelmoraLock(name)
    with Holder(name) as child, Holder(name) as waiter:
        child.send("take 0")
        child.expect("took")
        text = metadata(lk.path)
        assert f"\npid={child.pid}\n" in text
        for _ in range(2):
            with pytest.raises(RuntimeError, match="^failed to acquire Velmora lock file: "):
                lk.take(blocking=False)
        assert metadata(lk.path) == text
        waiter.send("take 1")
        waiter.expect("waiting")
        waiter.quiet_for(0.3)
        child.send("release 0")
        child.expect("released")
        waiter.expect("took")
        assert f"\npid={waiter.pid}\n" in metadata(lk.path)
        waiter.send("release 0")
        waiter.expect("released")

        # Held here, reading the file through another descriptor must not drop the lock.
        lease = lk.take(blocking=False)
        assert metadata(lk.path).startswith(f"name={name}\n")
        child.send("take 0")
        assert "failed to acquire Velmora lock file: " in child.expect("error")
        lease.release()


def test_a_holder_that_dies_frees_the_lock(name):
    lk = vn.VelmoraLock(name)
    with Holder(name) as child:
        child.send("take 0")
        child.expect("took")
        child.send("crash")
        assert child.proc.wait(timeout=CHILD_TIMEOUT) == 3
    assert f"\npid={child.pid}\n" in metadata(lk.path)  # its metadata stays until the next holder
    lk.take(blocking=False).release()


def test_sigkilled_holder_hands_over_to_a_blocked_process_at_once(name):
    # The waiter is woken by the file lock itself, not by polling. A busy machine may hold one hand-off up past
    # the bound, so up to three are made and the quickest is judged.
    delays = []
    with Holder(name) as waiter:
        while len(delays) < 3 and not (delays and min(delays) < 0.1):
            with Holder(name) as holder:
                holder.send("take 0")
                holder.expect("took")
                waiter.send("take 1")
                waiter.expect("waiting")
                waiter.quiet_for(0.3)
                killed_at = time.monotonic()
                os.kill(holder.pid, signal.SIGKILL)
                delays.append(float(waiter.expect("took").split()[1]) - killed_at)
            waiter.send("release 0")
            waiter.expect("released")
    assert min(delays) < 0.1, delays


def test_a_forked_child_never_unlocks_the_parents_lock(name):
    run_script(
        """
        import fcntl, os, sys, velmora._velmora_native as vn
        name = sys.argv[1]
        lk = vn.VelmoraLock(name)

        def still_locked():
            fd = os.open(lk.path, os.O_RDWR)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return False
            except BlockingIOError:
                return True
            finally:
                os.close(fd)

        for how in ("release", "drop"):
            lease = lk.take()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    if how == "release":
                        assert lease.release() is True and lease.is_released
                    else:
                        del lease
                    # The child's own hold is gone, but the file lock is still the parent's.
                    try:
                        vn.VelmoraLock(name).take(blocking=False)
                    except RuntimeError as e:
                        code = 0 if str(e).startswith("failed to acquire Velmora lock file: ") else 4
                finally:
                    os._exit(code)
            assert os.waitpid(pid, 0)[1] == 0, how
            assert still_locked(), how
            assert lease.release() is True
            assert not still_locked()
        print("ok")
        """,
        name,
    )


STRESS = r"""
import os, sys, velmora._velmora_native as vn
name, marker, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
lock = vn.VelmoraLock(name)
for _ in range(cycles):
    with lock.take(owner=str(os.getpid())):
        # Exclusive creation fails if another holder's marker is there: two holders at once.
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        os.unlink(marker)
print("ok")
"""


def test_eight_processes_never_hold_one_name_together(name, tmpdir_env):
    marker = str(tmpdir_env / "holder.marker")
    procs = [
        subprocess.Popen([sys.executable, "-c", STRESS, name, marker, "200"], env=child_env(), cwd=CHILD_CWD,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(8)
    ]
    try:
        for p in procs:
            out, err = p.communicate(timeout=120)
            assert p.returncode == 0 and out.strip() == "ok", err
    finally:
        for p in procs:
            p.kill()
            p.wait()


# --- a shared temporary directory: trust only what is ours --------------------------------------------------


def lock_files(root):
    return sorted(p.name for p in (root / "velmora" / "locks").glob("*")) if (root / "velmora" / "locks").is_dir() else []


@pytest.mark.parametrize("which", ["velmora", "velmora/locks"])
@pytest.mark.parametrize("mode", [0o777, 0o770, 0o1777])
def test_a_lock_directory_others_can_write_is_refused(name, tmpdir_env, which, mode):
    target = tmpdir_env / which
    target.mkdir(parents=True, mode=0o700)
    target.chmod(mode)
    text = assert_failing_take_leaves_nothing(vn.VelmoraLock(name), "failed to create Velmora lock directory: ")
    assert text == f"failed to create Velmora lock directory: {target} can be written by other users"
    assert lock_files(tmpdir_env) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="making a directory owned by another user needs root")
@pytest.mark.parametrize("which", ["velmora", "velmora/locks"])
def test_a_lock_directory_owned_by_another_user_is_refused(name, tmpdir_env, which):
    target = tmpdir_env / which
    target.mkdir(parents=True, mode=0o700)
    os.chown(target, 65534, 65534)
    text = assert_failing_take_leaves_nothing(vn.VelmoraLock(name), "failed to create Velmora lock directory: ")
    assert text == f"failed to create Velmora lock directory: {target} is owned by another user"


def test_a_lock_directory_that_is_a_symbolic_link_is_refused(name, tmpdir_env):
    elsewhere = tmpdir_env / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    os.symlink(elsewhere, tmpdir_env / "velmora")
    text = assert_failing_take_leaves_nothing(vn.VelmoraLock(name), "failed to create Velmora lock directory: ")
    assert text.endswith("/velmora is a symbolic link")
    assert list(elsewhere.iterdir()) == []


def test_a_hard_link_at_the_lock_path_is_refused_and_its_target_kept(name, tmpdir_env):
    lk = vn.VelmoraLock(name)
    os.makedirs(os.path.dirname(lk.path), mode=0o700)
    victim = tmpdir_env / "precious.txt"
    victim.write_text("keep me")
    os.link(victim, lk.path)
    text = assert_failing_take_leaves_nothing(lk, "failed to open Velmora lock file: ")
    assert text == "failed to open Velmora lock file: the file has more than one link"
    assert victim.read_text() == "keep me"


def test_a_shared_sticky_temporary_directory_is_fine(name, tmpdir_env, monkeypatch):
    shared = tmpdir_env / "shared"
    shared.mkdir()
    shared.chmod(0o1777)
    monkeypatch.setenv("TMPDIR", str(shared))
    with vn.VelmoraLock(name).take(blocking=False):
        pass
    for d in (shared / "velmora", shared / "velmora" / "locks"):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700


# --- fork: the child is a process like any other ------------------------------------------------------------


def test_a_child_forked_while_the_parent_holds_can_take_once_the_parent_releases(name):
    run_script(
        """
        import os, sys, time, velmora._velmora_native as vn
        name = sys.argv[1]
        lk = vn.VelmoraLock(name)
        for how in ("non-blocking", "blocking"):
            lease = lk.take()
            released_r, released_w = os.pipe()
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    if how == "non-blocking":
                        os.read(released_r, 1)
                        for lock in (lk, vn.VelmoraLock(name)):  # inherited and new lock objects alike
                            lock.take(blocking=False).release()
                    else:
                        started = time.monotonic()
                        got = lk.take()  # waits on the file lock until the parent releases
                        assert time.monotonic() - started > 0.2
                        got.release()
                    lease.release()  # the parent's lease: only the child's copy of the file is closed
                    code = 0
                finally:
                    os._exit(code)
            time.sleep(0.3)
            assert lease.release() is True
            os.write(released_w, b"x")
            assert os.waitpid(pid, 0)[1] == 0, how
            lk.take(blocking=False).release()
        print("ok")
        """,
        name,
    )


# --- the registry of names forgets what nothing refers to ----------------------------------------------------


@pytest.mark.skipif(bool(os.environ.get("VELMORA_UNDER_ASAN")),
                    reason="the sanitizer keeps freed memory in quarantine, so the resident size grows anyway")
def test_dropped_locks_of_distinct_names_do_not_accumulate(tmpdir_env):
    run_script(
        """
        import velmora._velmora_native as vn

        def rss_kb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4

        def churn(prefix, n):
            for i in range(n):
                vn.VelmoraLock(f"{prefix}-{i}")

        churn("warm", 20000)
        before = rss_kb()
        churn("many", 200000)
        grown = rss_kb() - before
        assert grown < 8000, f"{grown} kB kept for 200000 dropped names"
        # Same name, same state while something refers to it; a fresh one once nothing does.
        held = vn.VelmoraLock("kept").take(blocking=False)
        try:
            vn.VelmoraLock("kept").take(blocking=False)
        except RuntimeError as e:
            assert str(e).endswith("is already held")
        else:
            raise AssertionError("a second hold of a held name")
        held.release()
        vn.VelmoraLock("kept").take(blocking=False).release()
        print("ok")
        """,
    )
