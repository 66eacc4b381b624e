"""Random calls over the whole Python surface of the extension, for `make fuzz`.

Every constructor, method, static method and getter of every class in the module's __all__, and every module
function, is found by introspection and called with arguments drawn from its text signature: valid values,
the hostile values of tests/_fuzz_values.py, and objects of every class (results of earlier calls included).
A class added later is covered with no edit here. A call must return or raise an ordinary exception: no crash,
no sanitizer report, no SystemError, no InternalFault, no KeyboardInterrupt of an argument lost or invented
(the rules and their checker are those of tests/test_robustness.py).

    python tests/fuzz.py [--calls N] [--jobs J] [--seed S] [--driver atheris|random]

runs J worker processes that share N calls and prints one line: calls, seconds, clean or not. atheris (when it
imports) seeds a short run of calls from each fuzzer input; otherwise one seeded random generator chooses them,
and --seed repeats a run. A worker that dies or stops making progress is reported with the call it was in.
"""

import argparse
import gc
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if os.environ.get("VELMORA_PKG"):
    sys.path.insert(0, os.environ["VELMORA_PKG"])
sys.path.insert(0, HERE)

# How many calls a worker makes before it drops every object it holds, in a shuffled order, and builds anew.
REFRESH_EVERY = 3000
# A worker whose progress file has not changed for this long is reported as hung.
HUNG_AFTER_S = 120
# Objects kept per class from the results of calls.
KEEP_PER_CLASS = 6
# Calls made from one atheris input.
CALLS_PER_INPUT = 16


# ---------------------------------------------------------------------------------------------------------
# Choice sources

class RandomChoices:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def below(self, n):
        return self.rng.randrange(n) if n > 1 else 0

    def chance(self, p):
        return self.rng.random() < p


# ---------------------------------------------------------------------------------------------------------
# The surface

def surface(vn, rb):
    """(kind, class name, member name, parameters) of every exported callable; parameters None for a class
    without a constructor."""
    targets = []
    for name in vn.__all__:
        obj = getattr(vn, name)
        if isinstance(obj, type):
            sig = obj.__text_signature__
            targets.append(("new", name, "__new__", rb.parse_signature(sig) if sig else None))
            methods, statics, getters = rb.members(obj)
            targets += [("method", name, m, params) for m, (_, params) in methods.items()]
            targets += [("static", name, m, params) for m, (_, params) in statics.items()]
            targets += [("getter", name, g, []) for g in getters]
        elif callable(obj):
            targets.append(("function", "", name, rb.parse_signature(obj.__text_signature__ or "()")))
    return targets


def may_call(cls_name, member, obj):
    """False for a call that would leave the machine or wait long: a time reading from an odd server."""
    if cls_name == "NtpTimeProvider" and member == "now_ns":
        try:
            return obj.server == "127.0.0.1" and obj.timeout_ms <= 50
        except Exception:
            return True  # a refused self: the call cannot read anything
    return True


class Worker:
    def __init__(self, progress, choices):
        import _fuzz_values as fv
        import test_robustness as rb

        self.fv, self.rb, self.vn = fv, rb, fv.vn
        self.sweep = rb.Sweep(progress)
        self.choices = choices
        self.routes = fv.routes()
        self.targets = surface(self.vn, rb)
        self.made = {}  # class name -> objects from results
        self.since_refresh = 0
        self.build()

    def build(self):
        self.pool, _ = self.rb.build_pool(self.sweep, self.routes)
        self.table = self.fv.method_args(self.routes, self.pool)
        self.ctor = self.fv.constructor_args(self.routes, self.pool)
        self.hostile = self.rb.hostile_with_instances(self.pool)

    def refresh(self):
        self.made.clear()
        self.hostile = self.table = None
        self.rb.release_in_odd_order(self.sweep, self.pool)
        gc.collect()
        self.build()
        self.since_refresh = 0

    # --- arguments

    def pick(self, items):
        return items[self.choices.below(len(items))]

    def valid(self, cls_name, method, param, index):
        if method == "__new__" and cls_name in self.ctor:
            args, kwargs = self.ctor[cls_name]
            if param.name in kwargs:
                return True, kwargs[param.name]
            if index < len(args):
                return True, args[index]
        return self.rb.valid_value(self.table, cls_name, method, param.name)

    def arguments(self, cls_name, method, params):
        """Arguments for one call: all valid, valid but for one hostile value (to reach deep into the call), or
        each value valid or hostile at random."""
        chosen, labels = {}, []
        mode = self.choices.below(4)  # 0: all valid, 1: one hostile, 2 and 3: mixed
        hostile_one = self.choices.below(len(params)) if params else -1
        for i, p in enumerate(params):
            found, value = self.valid(cls_name, method, p, i)
            if not p.required and (self.choices.chance(0.2) or (not found and mode < 2)):
                continue
            hostile = i == hostile_one if mode == 1 else mode > 1 and self.choices.chance(0.5)
            if found and not hostile:
                label = "valid"
            elif found and isinstance(value, (list, tuple)) and value and self.choices.chance(0.3):
                label, value = "fresh items like the valid ones", self.fresh_items(value)
            else:
                label, value = self.pick(self.hostile)
            chosen[p.name] = self.fv.realize(value)
            labels.append(f"{p.name}={label}")
        names = [p.name for p in params]
        args, kwargs = self.rb.arrange(params, chosen, set(names[:self.choices.below(len(names) + 1)]))
        if self.choices.chance(0.02):
            args.append(1)
            labels.append("one positional too many")
        if self.choices.chance(0.02):
            kwargs["no_such_parameter"] = 1
            labels.append("unknown keyword")
        return args, kwargs, labels

    def fresh_items(self, items):
        """A sequence like a valid one whose iterator makes every item anew (objects of our classes from their
        constructors' valid arguments, equal texts, bytes and numbers), so that only the callee holds them."""
        makers = []
        for item in items:
            name = type(item).__name__
            if self.rb.is_ours(item) and name in self.ctor:
                args, kwargs = self.ctor[name]
                makers.append(lambda c=type(item), a=args, k=kwargs: c(*a, **k))
            else:
                makers.append(lambda v=item: self.rb._fresh(v))
        count = iter(range(1 << 62))
        return self.fv.FreshItems(lambda: makers[next(count) % len(makers)](), len(makers))

    def instance(self, cls_name):
        """An object of the class, or (for a refused self) None."""
        cands = self.made.get(cls_name, [])
        if cls_name in self.pool:
            cands = cands + [self.pool[cls_name]]
        cls = getattr(self.vn, cls_name)
        cands = cands + [a for a in vars(cls).values() if type(a) is cls][:3]
        return self.pick(cands) if cands else None

    def keep(self, result):
        for obj in self.rb.walk(result):
            kept = self.made.setdefault(type(obj).__name__, [])
            if len(kept) < KEEP_PER_CLASS:
                kept.append(obj)
            else:
                kept[self.choices.below(KEEP_PER_CLASS)] = obj

    # --- one call

    def one(self):
        kind, cls_name, member, params = self.pick(self.targets)
        qual = f"{cls_name}.{member}" if cls_name else member
        if kind == "function":
            fn = getattr(self.vn, member)
        elif kind == "new":
            fn = getattr(self.vn, cls_name)
            if params is None:  # no constructor: every call is refused
                params = [self.rb.Param(f"a{i}", False, True) for i in range(self.choices.below(3))]
        elif kind == "static":
            fn = getattr(getattr(self.vn, cls_name), member)
        else:
            obj = self.instance(cls_name)
            descr = vars(getattr(self.vn, cls_name))[member]
            if obj is None or self.choices.chance(0.03):  # a self of the wrong kind
                label, obj = self.pick(self.hostile)
                qual += f" on {label}"
            if not may_call(cls_name, member, obj):
                return
            if kind == "getter":
                self.sweep.call(f"{qual} (get)", descr.__get__, self.fv.realize(obj), type(obj))
                return
            fn = lambda *a, _d=descr, _o=self.fv.realize(obj), **k: _d(_o, *a, **k)  # noqa: E731
        args, kwargs, labels = self.arguments(cls_name, member, params)
        base_args, base_kwargs = self.rb.valid_call_args(self.table, cls_name, member, params)
        self.fv.REENTRY[0] = lambda: self.sweep.call(f"{qual} re-entered", fn, *base_args, **base_kwargs)
        try:
            ok, result = self.sweep.call(f"{qual}({', '.join(labels)}; {len(args)} by position)", fn, *args,
                                         **kwargs)
        finally:
            self.fv.REENTRY[0] = None
        if ok:
            self.keep(result)
        del result

    def run(self, calls):
        """Makes calls until the worker's count reaches `calls` or a rule is broken; True when clean."""
        while self.sweep.calls < calls and not self.sweep.failures:
            self.one()
            self.since_refresh += 1
            if self.since_refresh >= REFRESH_EVERY:
                self.refresh()
        return not self.sweep.failures


# ---------------------------------------------------------------------------------------------------------
# Worker processes

def worker_main(driver, seed, calls, progress):
    started = time.monotonic()
    if driver == "atheris":
        import atheris

        holder = {}

        def finish(code):
            w = holder["worker"]
            w.sweep.note("done")
            print(json.dumps({"calls": w.sweep.calls, "failures": w.sweep.failures,
                              "seconds": round(time.monotonic() - started, 2)}), flush=True)
            os._exit(code)

        # Each fuzzer input seeds a run of calls. Decoding the input byte by byte into choices would be the
        # usual way, but the fuzzer's inputs stay short without coverage of the extension's own code (it is
        # built by g++, not clang), and short inputs run out after a call or two, all on the first choices.
        def one_input(data):
            if "worker" not in holder:
                holder["worker"] = Worker(progress, RandomChoices(seed))
            w = holder["worker"]
            w.choices = RandomChoices(int.from_bytes(hashlib.sha256(data).digest()[:8], "little") ^ seed)
            for _ in range(CALLS_PER_INPUT):
                w.one()
                w.since_refresh += 1
                if w.sweep.failures:
                    finish(1)
                if w.sweep.calls >= calls:
                    finish(0)
            if w.since_refresh >= REFRESH_EVERY:
                w.refresh()

        atheris.Setup([sys.argv[0], f"-seed={seed}", "-max_len=2048", "-len_control=0", "-rss_limit_mb=6144",
                       "-print_final_stats=0"], one_input)
        atheris.Fuzz()
        return 0
    w = Worker(progress, RandomChoices(seed))
    clean = w.run(calls)
    w.sweep.note("done")
    print(json.dumps({"calls": w.sweep.calls, "failures": w.sweep.failures,
                      "seconds": round(time.monotonic() - started, 2)}), flush=True)
    return 0 if clean else 1


def run_workers(driver, seed, calls, jobs):
    """Runs the workers; returns (clean, total calls, report lines)."""
    share = -(-calls // jobs)
    scratch = tempfile.mkdtemp(prefix="velmora-fuzz-")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = []
    try:
        for i in range(jobs):
            home = os.path.join(scratch, f"w{i}")
            os.makedirs(home)
            progress = os.path.join(home, "progress")
            out = open(os.path.join(home, "out"), "w+")
            err = open(os.path.join(home, "err"), "w+")
            # Each worker's lock files go to its own temporary directory; it runs from the root directory, so
            # that a source tree in the working directory cannot shadow the package under test.
            p = subprocess.Popen([sys.executable, "-X", "faulthandler", os.path.abspath(__file__), "worker", driver,
                                  str(seed + i), str(share), progress], env=dict(env, TMPDIR=home), cwd="/",
                                 stdout=out, stderr=err)
            procs.append((p, progress, out, err))
        clean, total, lines = True, 0, []
        last_change = {id(p): (time.monotonic(), b"") for p, *_ in procs}
        while any(p.poll() is None for p, *_ in procs):
            time.sleep(1)
            for p, progress, *_ in procs:
                if p.poll() is not None:
                    continue
                try:
                    now = open(progress, "rb").read()
                except OSError:
                    now = b""
                seen_at, seen = last_change[id(p)]
                if now != seen:
                    last_change[id(p)] = (time.monotonic(), now)
                elif time.monotonic() - seen_at > HUNG_AFTER_S:
                    p.kill()
        for i, (p, progress, out, err) in enumerate(procs):
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
            reports = [line for line in stdout.splitlines() if line.startswith("{")]
            report = json.loads(reports[-1]) if reports else None
            if report:
                total += report["calls"]
            if p.returncode == 0 and report and not report["failures"]:
                continue
            clean = False
            try:
                last = open(progress, "rb").read().decode("utf-8", "replace").rstrip()
            except OSError:
                last = "(none recorded)"
            lines.append(f"worker {i} (seed {seed + i}): exit status {p.returncode}")
            if report and report["failures"]:
                lines += [f"  {f['call']}: {f['problem']}" for f in report["failures"]]
            else:
                lines.append(f"  died or hung in: {last}")
                lines.append("  " + stderr[-6000:].replace("\n", "\n  "))
        return clean, total, lines
    finally:
        for p, _, out, err in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            out.close()
            err.close()
        shutil.rmtree(scratch, ignore_errors=True)


def main(argv):
    if argv and argv[0] == "worker":
        driver, seed, calls, progress = argv[1], int(argv[2]), int(argv[3]), argv[4]
        return worker_main(driver, seed, calls, progress)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=int(os.environ.get("FUZZ_CALLS") or 60000))
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("FUZZ_JOBS") or 3))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED") or time.time()))
    parser.add_argument("--driver", choices=["atheris", "random"], default=os.environ.get("FUZZ_DRIVER"))
    opts = parser.parse_args(argv)
    if opts.driver is None:
        try:
            import atheris  # noqa: F401

            opts.driver = "atheris"
        except ImportError:
            opts.driver = "random"
    started = time.monotonic()
    clean, total, lines = run_workers(opts.driver, opts.seed, opts.calls, max(1, opts.jobs))
    elapsed = time.monotonic() - started
    for line in lines:
        print(line)
    print(f"fuzz ({opts.driver}, seed {opts.seed}, {opts.jobs} workers): {total} calls in {elapsed:.1f} s, "
          f"{'clean' if clean else 'FAILED'}")
    return 0 if clean else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
