"""No value passed from Python may crash the extension.

Every constructor, method, static method and getter of every class in the module's __all__, and the module
functions, are called with hostile arguments chosen from their text signatures: None, bools, integers at and
beyond every width, odd floats, blank and unencodable texts, byte forms, sequences that lie about their
length, values whose conversions raise or call back into the object, and objects of the other classes
(tests/_fuzz_values.py holds the values). A call must return or raise an ordinary exception: never crash,
never SystemError, never InternalFault, and a KeyboardInterrupt raised by an argument's own conversion must
come out unchanged.

Each sweep runs in a child process, this file run as a script:

    python test_robustness.py sweep <class name or "functions"> <progress file>
    python test_robustness.py behind-new <progress file>
    python test_robustness.py scenario <name> <progress file>

Before every call the child writes a short description of it to the progress file, so that a crash or a hang
fails the test with the child's stderr and the call it died in, instead of taking pytest down with it. The
child prints one JSON report and exits with 0 (clean), 1 (a call broke the rules) or 3 (the class is not
built yet). The arguments are sampled with a fixed seed.
"""

import copy
import gc
import json
import operator
import os
import pickle
import random
import re
import subprocess
import sys
import time
import types

import pytest

import _fuzz_values as fuzz
from conftest import make_route, run_python
from _fuzz_values import FIRED, REENTRY, constructor_args, hostile_values, method_args, realize, routes, vn

UNDER_ASAN = bool(os.environ.get("VELMORA_UNDER_ASAN"))
SEED = 20240611
# Random argument mixes per callable and object: the sweep of the largest class stays within seconds, also
# with sanitizers.
MIXES = 300 if UNDER_ASAN else 600
UNAVAILABLE = "is not available in this build"
# What a call that runs alone can only meet when an earlier call left its borrow or a poisoned mutex behind.
LEFT_BEHIND = re.compile(r"^Already (mutably )?borrowed$|poisoned")
CHILD_TIMEOUT = 240
CLASSES = [name for name in vn.__all__ if isinstance(getattr(vn, name), type)]


# ---------------------------------------------------------------------------------------------------------
# Text signatures and argument lists

class Param:
    def __init__(self, name, keyword_only, required):
        self.name, self.keyword_only, self.required = name, keyword_only, required


def parse_signature(text):
    """The parameters of a text signature such as "($self, a, b=1, *, c=None)", without $self."""
    params, keyword_only = [], False
    for part in (p.strip() for p in text.strip()[1:-1].split(",")):
        if not part or part.startswith("$"):
            continue
        if part == "*":
            keyword_only = True
            continue
        params.append(Param(part.split("=")[0].strip(), keyword_only, "=" not in part))
    return params


def valid_value(table, cls_name, method, param):
    """(found, value) for a parameter from a table of valid values."""
    for key in (f"{cls_name}.{method}.{param}", f"{method}.{param}", param):
        if key in table:
            value = table[key]
            if isinstance(value, types.FunctionType):
                value = value()
            return True, value
    return False, None


def valid_choice(table, cls_name, method, params):
    """Parameter name -> value of a valid call: every required parameter, and the optional ones the table
    names under their full key."""
    chosen = {}
    for p in params:
        if p.required or f"{cls_name}.{method}.{p.name}" in table:
            found, value = valid_value(table, cls_name, method, p.name)
            chosen[p.name] = value if found else "x"
    return chosen


def arrange(params, chosen, positional=None):
    """Positional and keyword arguments for the chosen values: the leading parameters named in positional
    (all that can be, by default) go by position, up to the first one left out; the rest by keyword."""
    args, kwargs, by_position = [], {}, True
    for p in params:
        if p.name not in chosen:
            by_position = False
            continue
        if by_position and not p.keyword_only and (positional is None or p.name in positional):
            args.append(chosen[p.name])
        else:
            by_position = False
            kwargs[p.name] = chosen[p.name]
    return args, kwargs


def valid_call_args(table, cls_name, method, params):
    return arrange(params, valid_choice(table, cls_name, method, params))


# ---------------------------------------------------------------------------------------------------------
# Checked calls

class Sweep:
    def __init__(self, progress_path):
        self.progress = os.open(progress_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        self.failures = []
        self.calls = 0
        self.depth = 0
        self.rng = random.Random(SEED)

    def note(self, desc):
        """Records the call about to run, for the parent to name if the child dies in it."""
        os.pwrite(self.progress, desc.encode("utf-8", "backslashreplace")[:2000].ljust(2000), 0)

    def fail(self, desc, problem):
        if len(self.failures) < 200:
            self.failures.append({"call": desc, "problem": problem})

    def call(self, desc, fn, *args, **kwargs):
        """Runs one call; returns (True, result) or (False, exception), and records a broken rule: any
        exception outside Exception, SystemError, or a KeyboardInterrupt of an argument that got lost."""
        self.calls += 1
        top = self.depth == 0
        if top:
            FIRED.clear()
            self.note(desc)
        self.depth += 1
        try:
            result = fn(*args, **kwargs)
        except KeyboardInterrupt as exc:
            if not any(exc is fired for fired in FIRED):
                self.fail(desc, f"KeyboardInterrupt that no argument raised: {exc!r}")
            return False, exc
        except SystemError as exc:
            self.fail(desc, f"SystemError: {exc}")
            return False, exc
        except Exception as exc:
            if top and FIRED:
                self.fail(desc, f"KeyboardInterrupt of an argument became {type(exc).__name__}: {exc}")
            elif top and isinstance(exc, RuntimeError) and LEFT_BEHIND.search(str(exc)):
                # One thread, no call in progress: an earlier call left a borrow held or a mutex poisoned.
                self.fail(desc, f"RuntimeError: {exc}")
            return False, exc
        except BaseException as exc:  # InternalFault, and anything else outside Exception
            self.fail(desc, f"{type(exc).__module__}.{type(exc).__qualname__}: {exc}")
            return False, exc
        finally:
            self.depth -= 1
        if top and FIRED:
            self.fail(desc, "KeyboardInterrupt of an argument was swallowed: the call returned")
        return True, result


def is_ours(obj):
    return type(obj).__module__ == "velmora._velmora_native"


def walk(value, depth=0):
    """Our objects inside a result, lists, tuples and dict values included."""
    if is_ours(value):
        yield value
    elif depth < 3 and isinstance(value, (list, tuple)):
        for item in value:
            yield from walk(item, depth + 1)
    elif depth < 3 and isinstance(value, dict):
        for item in value.values():
            yield from walk(item, depth + 1)


def members(cls):
    """The methods and static methods of a class (name -> (callable, parameters)) and its getters, from its
    own dictionary."""
    methods, statics, getters = {}, {}, []
    for name, attr in vars(cls).items():
        if isinstance(attr, staticmethod) and not name.startswith("__"):
            fn = getattr(cls, name)
            statics[name] = (fn, parse_signature(fn.__text_signature__ or "()"))
        elif isinstance(attr, types.MethodDescriptorType):
            methods[name] = (attr, parse_signature(attr.__text_signature__ or "($self)"))
        elif isinstance(attr, types.GetSetDescriptorType) and not name.startswith("__"):
            getters.append(name)
    return methods, statics, getters


# ---------------------------------------------------------------------------------------------------------
# Building objects

def constructor_table(r, pool):
    """The valid constructor arguments of tests/_fuzz_values.py, plus no arguments for a class left out of
    it whose constructor needs none. A class whose constructor needs arguments has no entry until one is
    written there; its sweep fails saying so."""
    table = constructor_args(r, pool)
    for name in CLASSES:
        signature = getattr(vn, name).__text_signature__
        if name not in table and signature is not None and not any(p.required for p in parse_signature(signature)):
            table[name] = ((), {})
    return table


def build_pool(sweep, r):
    """One object of every class that can be had: the enumerations' members, the constructors with valid
    arguments, then whatever valid calls on those objects hand back. Returns the pool and the names of the
    classes whose constructor is not built yet."""
    pool, unavailable = {}, set()
    for name in vn.__all__:
        cls = getattr(vn, name)
        if isinstance(cls, type):
            for attr in vars(cls).values():
                if type(attr) is cls:
                    pool.setdefault(name, attr)
    for _ in range(2):  # the second pass builds what needs an object of a later class
        for name, (args, kwargs) in constructor_table(r, pool).items():
            if name in pool or name in unavailable:
                continue
            ok, made = sweep.call(f"build {name}", getattr(vn, name), *args, **kwargs)
            if ok:
                pool[name] = made
            elif isinstance(made, RuntimeError) and UNAVAILABLE in str(made):
                unavailable.add(name)
    if "VelmoraLock" in pool:
        # A lease of a lock of its own, so that takes on the pool's lock never meet it.
        ok, lease = sweep.call("build lease", lambda: vn.VelmoraLock(f"fuzz-lease-{os.getpid()}").take(blocking=False))
        if ok:
            pool["VelmoraLockLease"] = lease
    if "Graph" in pool:
        # A materializer first, so that a profile can be compiled; emits, so that ports have a latest.
        g = pool["Graph"]
        for name, args in (("register_materialize_bytes", (r.a, r.b)), ("emit", (r.a, b"abc")),
                           ("emit", (r.b, b"abc"))):
            if hasattr(g, name):
                sweep.call(f"Graph.{name}", getattr(g, name), *args)
    harvest(sweep, r, pool)
    return pool, unavailable


def harvest(sweep, r, pool, rounds=3):
    """Adds the objects that getters and valid method calls hand back, for classes not in the pool yet."""
    for _ in range(rounds):
        before = len(pool)
        table = method_args(r, pool)
        for name, obj in list(pool.items()):
            cls = type(obj)
            methods, statics, getters = members(cls)
            found = []
            for g in getters:
                ok, value = sweep.call(f"{name}.{g}", getattr, obj, g)
                if ok:
                    found.append(value)
            for mname, (_, params) in list(methods.items()) + list(statics.items()):
                if name == "VelmoraLockLease" or (name == "NtpTimeProvider" and mname == "now_ns"):
                    continue  # the lease stays held; the time provider reads only in its own sweep
                args, kwargs = valid_call_args(table, name, mname, params)
                ok, value = sweep.call(f"{name}.{mname}(valid)", getattr(obj, mname), *args, **kwargs)
                if ok:
                    found.append(value)
            for item in walk(found):
                pool.setdefault(type(item).__name__, item)
        for name in vn.__all__:  # static methods make objects of classes that have none yet
            cls = getattr(vn, name)
            if isinstance(cls, type) and name not in pool:
                for mname, (fn, params) in members(cls)[1].items():
                    args, kwargs = valid_call_args(table, name, mname, params)
                    ok, value = sweep.call(f"{name}.{mname}(valid)", fn, *args, **kwargs)
                    for item in walk(value if ok else None):
                        pool.setdefault(type(item).__name__, item)
        if len(pool) == before:
            break


def hostile_with_instances(pool):
    """The hostile values, plus one object of every class in the pool, lists of some of them, and sequences
    whose iterators make objects of every class that can be built anew for each item (also texts and bytes)."""
    values = hostile_values() + [(f"<{name}>", obj) for name, obj in pool.items()]
    values += [(f"[<{name}>, <{name}>]", [pool[name]] * 2)
               for name in ("RouteRef", "TaintMark", "PubSubMessage", "ClockCalibrationSample", "FlatBufferField")
               if name in pool]
    table = constructor_table(routes(), pool)
    for name in pool:
        if name in table:
            cls, (args, kwargs) = getattr(vn, name), table[name]
            values.append((f"fresh <{name}> items", fuzz.FreshItems(lambda c=cls, a=args, k=kwargs: c(*a, **k))))
    values += [("fresh text items", fuzz.FreshItems(lambda: "".join(["it", "em"]) * 300)),
               ("fresh bytes items", fuzz.FreshItems(lambda: bytes(bytearray(b"item" * 300)))),
               ("fresh float items", fuzz.FreshItems(lambda: float("1.5")))]
    return values


# ---------------------------------------------------------------------------------------------------------
# The sweep

def fuzz_callable(sweep, qual, fn, params, table, cls_name, method, hostile, keep_results=False):
    """One callable: a valid call; each parameter in turn given each hostile value, the others valid, by
    position or keyword at random; binding errors; then random mixes. Returns our objects it made when
    keep_results is set."""
    base = valid_choice(table, cls_name, method, params)
    base_args, base_kwargs = arrange(params, base)
    names = [p.name for p in params]
    made = []

    def run(desc, args, kwargs):
        args, kwargs = [realize(a) for a in args], {k: realize(v) for k, v in kwargs.items()}
        ok, result = sweep.call(desc, fn, *args, **kwargs)
        if ok and keep_results:
            made.extend(walk(result))
            del made[:-30]

    REENTRY[0] = lambda: sweep.call(f"{qual} re-entered", fn, *base_args, **base_kwargs)
    try:
        run(f"{qual}(valid)", base_args, base_kwargs)
        for i, p in enumerate(params):
            for label, value in hostile:
                by_keyword = p.keyword_only or sweep.rng.random() < 0.5
                positional = set(names[:i] if by_keyword else names[:i + 1])
                args, kwargs = arrange(params, dict(base, **{p.name: value}), positional)
                run(f"{qual}({p.name}={label}{' by keyword' if by_keyword else ''})", args, kwargs)
        run(f"{qual}(one positional too many)", [1] * (len(params) + 1), {})
        run(f"{qual}(unknown keyword)", base_args, dict(base_kwargs, no_such_parameter=1))
        if params and not params[0].keyword_only:
            first = base.get(names[0], 1)
            run(f"{qual}(a value twice)", [first], {names[0]: first})
        for _ in range(MIXES if params else 0):
            chosen, descs = {}, []
            for p in params:
                roll = sweep.rng.random()
                if roll < 0.15 and not p.required:
                    continue
                if roll < 0.6 or p.name not in base:
                    label, value = sweep.rng.choice(hostile)
                else:
                    label, value = "valid", base[p.name]
                chosen[p.name] = value
                descs.append(f"{p.name}={label}")
            args, kwargs = arrange(params, chosen, set(names[:sweep.rng.randint(0, len(params))]))
            run(f"{qual}({', '.join(descs)}; {len(args)} by position)", args, kwargs)
    finally:
        REENTRY[0] = None
    return made


def _fresh(value):
    """An equal value that nothing else refers to, for the texts, bytes and numbers of a valid call."""
    if isinstance(value, str):
        return "".join(list(value)) + ""
    if isinstance(value, bytes):
        return bytes(bytearray(value))
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return type(value)(str(value))
    if isinstance(value, list):
        return [_fresh(v) for v in value]
    return value


def keyword_dict_cleared(sweep, name, cls, params, r, pool):
    """A constructor called with **kw passes the caller's own dict through; a value whose conversion
    empties that dict must not leave the call holding freed arguments. The emptying value goes into each
    slot in turn, every other argument a fresh valid object that only the dict refers to."""
    for i, p in enumerate(params):
        args, kwargs = constructor_table(r, pool)[name]
        values = dict(zip([q.name for q in params], args), **kwargs)
        kw = {k: _fresh(v) for k, v in values.items()}
        clearer = fuzz.ClearsOwner()
        clearer.owner = kw
        kw[p.name] = clearer
        del args, kwargs, values
        sweep.call(f"{name}(**kw) with {p.name} emptying kw", lambda: cls(**kw))
        gc.collect()


def poke_object(sweep, label, obj, others):
    """Getters, repr, str, hash, truth, copies, attribute setting, and comparisons with other values."""
    for g in members(type(obj))[2]:
        sweep.call(f"{label}.{g}", getattr, obj, g)
    for name, fn in (("repr", repr), ("str", str), ("hash", hash), ("bool", bool), ("dir", dir),
                     ("copy.copy", copy.copy), ("copy.deepcopy", copy.deepcopy), ("pickle.dumps", pickle.dumps)):
        sweep.call(f"{name}({label})", fn, obj)
    sweep.call(f"setattr({label})", setattr, obj, "no_such_attribute", 1)
    for other_label, other in others:
        other = realize(other)
        for op in (operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge):
            sweep.call(f"{label} {op.__name__} {other_label}", op, obj, other)
            sweep.call(f"{other_label} {op.__name__} {label}", op, other, obj)


def wrong_selves(pool, name):
    return [("None", None), ("'x'", "x"), ("0", 0)] + [(f"<{n}>", o) for n, o in pool.items() if n != name][:10]


def sweep_class(sweep, name):
    r = routes()
    pool, unavailable = build_pool(sweep, r)
    if name in unavailable:
        return {"unavailable": True}
    cls = getattr(vn, name)
    table = method_args(r, pool)
    hostile = hostile_with_instances(pool)
    objects = [pool[name]] if name in pool else []
    objects += [a for a in vars(cls).values() if type(a) is cls and a is not pool.get(name)][:2]
    info = {"objects": len(objects)}

    # The constructor, or the refusal of a class without one.
    if cls.__text_signature__ is None:
        for label, value in hostile[:20]:
            sweep.call(f"{name}({label})", cls, realize(value))
        sweep.call(f"{name}()", cls)
    else:
        params = parse_signature(cls.__text_signature__)
        entry = constructor_table(r, pool).get(name)
        if entry is None:
            sweep.fail(f"{name}.__new__", f"no valid arguments for the constructor {name}{cls.__text_signature__}: "
                                          f"add an entry for {name!r} to constructor_args in tests/_fuzz_values.py")
            return info
        args, kwargs = entry
        ctor_table = {f"{name}.__new__.{p.name}": v for p, v in zip(params, args)}
        ctor_table.update({f"{name}.__new__.{k}": v for k, v in kwargs.items()})
        made = fuzz_callable(sweep, name, cls, params, ctor_table, name, "__new__", hostile, keep_results=True)
        # Objects built from odd but accepted values: their getters, reprs and methods must hold up too.
        for obj in [o for o in made if type(o) is cls][:30]:
            poke_object(sweep, f"<odd {name}>", obj, [])
            for mname, (_, method_params) in members(cls)[0].items():
                if not (name == "NtpTimeProvider" and mname == "now_ns"):  # no readings from odd servers
                    args, kwargs = valid_call_args(table, name, mname, method_params)
                    sweep.call(f"<odd {name}>.{mname}(valid)", getattr(obj, mname), *args, **kwargs)
        made = obj = None
        keyword_dict_cleared(sweep, name, cls, params, r, pool)
        for other in ("Graph", "RouteRef", "Plane", name):
            sweep.call(f"{name}.__new__({other})", cls.__new__, getattr(vn, other))

    others = sweep.rng.sample(hostile, 12)
    for obj in objects:
        poke_object(sweep, f"<{name}>", obj, others + [(f"<{name}>", o) for o in objects])
    methods, statics, getters = members(cls)
    for mname, (descr, params) in methods.items():
        qual = f"{name}.{mname}"
        for obj in objects:
            if params:
                fuzz_callable(sweep, qual, getattr(obj, mname), params, table, name, mname, hostile)
            else:
                sweep.call(f"{qual}()", getattr(obj, mname))
                for label, value in hostile[:12]:
                    sweep.call(f"{qual}({label})", getattr(obj, mname), realize(value))
                sweep.call(f"{qual}(x=1)", getattr(obj, mname), x=1)
        # Through the class, with a self of the wrong kind or none.
        args, kwargs = valid_call_args(table, name, mname, params)
        for label, wrong in wrong_selves(pool, name):
            sweep.call(f"{qual}(self={label})", descr, wrong, *args, **kwargs)
        sweep.call(f"{qual}()", descr)
    for mname, (fn, params) in statics.items():
        fuzz_callable(sweep, f"{name}.{mname}", fn, params, table, name, mname, hostile)
    for g in getters:
        descr = vars(cls)[g]
        for label, wrong in wrong_selves(pool, name):
            sweep.call(f"{name}.{g}.__get__({label})", descr.__get__, wrong, type(wrong))
        if objects:
            sweep.call(f"{name}.{g}.__set__", descr.__set__, objects[0], 1)
            sweep.call(f"{name}.{g}.__delete__", descr.__delete__, objects[0])
    info["methods"] = len(methods) + len(statics)
    info["getters"] = len(getters)
    del objects, others, hostile
    release_in_odd_order(sweep, pool)
    return info


def sweep_functions(sweep):
    r = routes()
    pool, _ = build_pool(sweep, r)
    hostile = hostile_with_instances(pool)
    table = method_args(r, pool)
    for name in vn.__all__:
        fn = getattr(vn, name)
        if isinstance(fn, type):
            continue
        params = parse_signature(fn.__text_signature__ or "()")
        if params:
            fuzz_callable(sweep, name, fn, params, table, "", name, hostile)
        else:
            sweep.call(f"{name}()", fn)
            for label, value in hostile[:12]:
                sweep.call(f"{name}({label})", fn, realize(value))
    del hostile
    release_in_odd_order(sweep, pool)
    return {}


def release_in_odd_order(sweep, pool):
    """Drops the pool's objects in a shuffled order, collecting in between, so that handles outlive their
    graph, leases their lock, records their runtime, and the other way round."""
    names = list(pool)
    sweep.rng.shuffle(names)
    for name in names:
        sweep.note(f"drop {name}")
        del pool[name]
        gc.collect()


# ---------------------------------------------------------------------------------------------------------
# Objects built behind the constructor

def behind_new(sweep):
    """Replaces each class's __new__ with one that only allocates, so that the object holds no native value,
    then uses it: each of our own entry points must refuse it with TypeError, and so must every argument
    conversion it is handed to. There is no way back for the classes, so this runs in its own process."""
    r = routes()
    pool, _ = build_pool(sweep, r)
    table = method_args(r, pool)
    hollow = {}
    for name in vn.__all__:
        cls = getattr(vn, name)
        if not isinstance(cls, type):
            continue
        cls.__new__ = staticmethod(lambda c, *a, **k: object.__new__(c))
        ok, obj = sweep.call(f"hollow {name}", cls)
        if ok:
            hollow[name] = obj
        else:
            sweep.fail(f"hollow {name}", f"could not allocate: {obj!r}")

    def refused(desc, fn, *args, **kwargs):
        ok, result = sweep.call(desc, fn, *args, **kwargs)
        if ok or type(result) is not TypeError:
            sweep.fail(desc, f"expected TypeError, got {'a result' if ok else repr(result)}")

    for name, obj in hollow.items():
        cls = type(obj)
        methods, _, getters = members(cls)
        for g in getters:
            refused(f"<hollow {name}>.{g}", getattr, obj, g)
        for mname, (_, params) in methods.items():
            args, kwargs = valid_call_args(table, name, mname, params)
            refused(f"<hollow {name}>.{mname}(valid)", getattr(obj, mname), *args, **kwargs)
        if "__repr__" in vars(cls):
            refused(f"repr(<hollow {name}>)", repr, obj)
        if vars(cls).get("__hash__") is not None and "__hash__" in vars(cls):
            refused(f"hash(<hollow {name}>)", hash, obj)
        poke_object(sweep, f"<hollow {name}>", obj, [(f"<{name}>", pool.get(name)), ("None", None)])
    # Hollow objects as the arguments of every method of the pool's objects, one parameter at a time.
    for name, obj in pool.items():
        methods, statics, _ = members(type(obj))
        for mname, (_, params) in list(methods.items()) + list(statics.items()):
            base = valid_choice(table, name, mname, params)
            for p in params:
                for hname, hobj in hollow.items():
                    args, kwargs = arrange(params, dict(base, **{p.name: hobj}))
                    sweep.call(f"{name}.{mname}({p.name}=<hollow {hname}>)", getattr(obj, mname), *args, **kwargs)
    names = list(hollow)
    sweep.rng.shuffle(names)
    for name in names:
        del hollow[name]
    release_in_odd_order(sweep, pool)
    return {"hollow": len(names)}


# ---------------------------------------------------------------------------------------------------------
# Targeted scenarios; one that meets AttributeError fails (a renamed member would otherwise go untested)

def scenario_wrong_self(sweep):
    for desc, fn in (("RouteRef.display('x')", lambda: vn.RouteRef.display("x")),
                     ("RouteRef.display(None)", lambda: vn.RouteRef.display(None)),
                     ("Graph.emit('x', route, b'')", lambda: vn.Graph.emit("x", make_route("speed"), b"")),
                     ("ClosedEnvelope.close(<RouteRef>)", lambda: vn.ClosedEnvelope.close(make_route("speed"))),
                     ("RouteRef.family.__get__(<Graph>)", lambda: vn.RouteRef.family.__get__(vn.Graph()))):
        ok, exc = sweep.call(desc, fn)
        assert not ok and type(exc) is TypeError, (desc, exc)
    return {}


def scenario_handles_outlive_graph(sweep):
    g, r = vn.Graph(), make_route("speed")
    g.emit(r, b"abc")
    handles = [getattr(g, make)(r) for make in ("read", "writable_port") if hasattr(g, make)]
    if hasattr(g, "mailbox"):
        handles.append(g.mailbox("box"))
    envelopes = g.emit(r, b"def")
    del g
    gc.collect()
    for handle in handles:
        cls = type(handle)
        methods, _, getters = members(cls)
        for name in getters:
            ok, value = sweep.call(f"{cls.__name__}.{name} after the graph", getattr, handle, name)
            assert ok, value
        for name, (_, params) in methods.items():
            if not params or name == "write":
                ok, value = sweep.call(f"{cls.__name__}.{name}() after the graph", getattr(handle, name),
                                       *([b"x"] if name == "write" else []))
                assert ok, value
    for e in envelopes:
        ok, value = sweep.call("ClosedEnvelope.close() after the graph", e.close)
        assert ok, value
    while handles:  # dropped alternately from either end
        handles.pop(0 if len(handles) % 2 else -1)
        gc.collect()
    return {"handles": True}


def scenario_lease_outlives_lock(sweep):
    name = f"fuzz-scenario-{os.getpid()}"
    lock = vn.VelmoraLock(name)
    lease = lock.take(blocking=False)
    del lock
    gc.collect()
    for g in ("lock_name", "owner", "acquired_time_ns", "is_released"):
        ok, value = sweep.call(f"VelmoraLockLease.{g} after the lock", getattr, lease, g)
        assert ok, value
    del lease  # its finalizer gives the hold back
    gc.collect()
    again = vn.VelmoraLock(name).take(blocking=False)
    assert again.release() is True and again.release() is False
    with vn.VelmoraLock(name).take(blocking=False) as held:
        assert held.release() is True
    return {}


def scenario_mailbox_cycles(sweep):
    g = vn.Graph()
    one, two = g.mailbox("one"), g.mailbox("two")
    sweep.call("connect(one, one)", g.connect, one, one)
    sweep.call("emit into a mailbox that feeds itself", g.emit, one.ingress, b"x")
    sweep.call("connect(one, two)", g.connect, one, two)
    sweep.call("connect(two, one)", g.connect, two, one)
    for i in range(3):
        sweep.call("emit into a ring of mailboxes", g.emit, two.ingress, bytes([i]))
    chain = [make_route(f"s{i}") for i in range(2000)]
    for a, b in zip(chain, chain[1:]):
        g.connect(a, b)
    sweep.call("emit into a long chain of routes", g.emit, chain[0], b"x")
    return {}


def scenario_reentrant_conversions(sweep):
    """An argument's conversion calls back into the object it is an argument of: no deadlock, no crash."""
    inner = []

    class Calls:
        def __init__(self, fn):
            self.fn = fn

        def __index__(self):
            inner.append(sweep.call("the inner call", self.fn)[0])
            return 1

    g, r = vn.Graph(), make_route("speed")
    sweep.call("emit with an epoch that emits", g.emit, r, b"x", control_epoch=Calls(lambda: g.emit(r, b"y")))
    sweep.call("emit with a payload item that emits", g.emit, r, [Calls(lambda: g.emit(r, b"y"))])
    pubsub = vn.InMemoryPubSub()
    pubsub.subscribe("t", name="s")
    sweep.call("poll with a limit that publishes", pubsub.poll, "s",
               max_messages=Calls(lambda: pubsub.publish("t", b"x")))
    obs = vn.ObservabilityRuntime()
    sweep.call("record_log with a line number that records", obs.record_log, "INFO", "l", "b",
               line_number=Calls(lambda: obs.record_log("INFO", "l", "inner")))
    assert inner, "the conversions never ran"
    return {"inner calls": len(inner)}


def scenario_ntp_odd_servers(sweep):
    """Readings from numeric addresses only (no name lookups, nothing leaves the machine but a broadcast
    that the system refuses) on the edge ports, with a short time-out: each must fail or answer in time."""
    for server in ("127.0.0.1", "::1", "0.0.0.0", "255.255.255.255", "127.0.0.1\x00junk", " 127.0.0.1 "):
        for port in (1, 9, 65535):
            ok, provider = sweep.call(f"NtpTimeProvider({server!r}, port={port})", vn.NtpTimeProvider, server,
                                      port=port, timeout_ms=20)
            if ok:
                started = time.monotonic()
                sweep.call(f"NtpTimeProvider({server!r}, port={port}).now_ns()", provider.now_ns)
                assert time.monotonic() - started < 5, (server, port)
    return {}


SCENARIOS = {
    "ntp_odd_servers": scenario_ntp_odd_servers,
    "wrong_self": scenario_wrong_self,
    "handles_outlive_graph": scenario_handles_outlive_graph,
    "lease_outlives_lock": scenario_lease_outlives_lock,
    "mailbox_cycles": scenario_mailbox_cycles,
    "reentrant_conversions": scenario_reentrant_conversions,
}


# ---------------------------------------------------------------------------------------------------------
# The tests

def run_child(tmp_path, *args):
    """Runs one sweep in a child process and returns its report; fails with the call it died or hung in."""
    progress = tmp_path / "progress"

    def last_call():
        try:
            return progress.read_bytes().decode("utf-8", "replace").rstrip()
        except OSError:
            return "(none recorded)"

    # The child's lock files go to this test's own directory.
    try:
        done = run_python(os.path.abspath(__file__), *args, progress, timeout=CHILD_TIMEOUT, TMPDIR=str(tmp_path))
    except subprocess.TimeoutExpired as exc:
        stderr = (exc.stderr or b"")[-3000:].decode("utf-8", "replace")
        pytest.fail(f"the child hung in: {last_call()}\n--- stderr ---\n{stderr}")
    lines = done.stdout.strip().splitlines()
    if done.returncode not in (0, 1, 3) or not lines:
        pytest.fail(f"the child died (exit status {done.returncode}) in: {last_call()}\n"
                    f"--- stderr ---\n{done.stderr[-6000:]}")
    report = json.loads(lines[-1])
    if done.returncode == 3:
        pytest.skip(f"{args[-1]} is not available in this build")
    if "skipped" in report:
        pytest.skip(report["skipped"])
    problems = "\n".join(f"{f['call']}: {f['problem']}" for f in report["failures"])
    assert not report["failures"], problems
    assert done.returncode == 0, done.stderr[-6000:]
    return report


@pytest.mark.skipif(not UNDER_ASAN, reason="only the sanitizer run")
def test_the_sanitizer_run_sees_python_objects_freed():
    # With Python's own small-object allocator a freed object's memory stays Python's, and a read of it is not
    # reported: a borrowed pointer to an item its iterator has freed would go unseen.
    assert os.environ.get("PYTHONMALLOC") == "malloc"


@pytest.mark.parametrize("name", ["functions"] + CLASSES)
def test_hostile_arguments_never_break_the_rules(name, tmp_path):
    report = run_child(tmp_path, "sweep", name)
    assert report["calls"] > 100


def test_objects_built_behind_the_constructor_are_refused(tmp_path):
    report = run_child(tmp_path, "behind-new")
    assert report["hollow"] == len(CLASSES)


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_scenario(scenario, tmp_path):
    run_child(tmp_path, "scenario", scenario)


# --- The judge of the sweep itself: a checker that lets faults through would make every sweep pass. -------


class Fault(BaseException):
    """Stands for InternalFault, which derives from BaseException."""


def _swallow(fn):
    try:
        fn()
    except BaseException:
        pass


def _convert(fn):
    try:
        fn()
    except BaseException as exc:
        raise ValueError("converted") from exc


def _raise(exc):
    raise exc


KI_INDEX = fuzz.raising_object("__index__", KeyboardInterrupt)


@pytest.mark.parametrize("body, problem", [
    (lambda: 1, None),
    (lambda: int("x"), None),
    (lambda: operator.index(KI_INDEX), None),
    (lambda: _raise(SystemError("returned NULL without setting an exception")), "SystemError"),
    (lambda: _raise(Fault("registered route descriptor missing")), "Fault"),
    (lambda: _raise(KeyboardInterrupt()), "KeyboardInterrupt that no argument raised"),
    (lambda: _raise(RuntimeError("Already borrowed")), "Already borrowed"),
    (lambda: _raise(RuntimeError("graph mutex poisoned")), "poisoned"),
    (lambda: _swallow(lambda: operator.index(KI_INDEX)), "was swallowed"),
    (lambda: _convert(lambda: operator.index(KI_INDEX)), "became ValueError"),
])
def test_the_checker_flags_every_broken_rule(body, problem, tmp_path):
    sweep = Sweep(str(tmp_path / "progress"))
    sweep.call("the call", body)
    found = [f["problem"] for f in sweep.failures]
    if problem is None:
        assert found == []
    else:
        assert len(found) == 1 and problem in found[0], found
    assert (tmp_path / "progress").read_bytes().rstrip() == b"the call"


def main(argv):
    mode, progress = argv[0], argv[-1]
    sweep = Sweep(progress)
    started = time.monotonic()
    if mode == "sweep":
        info = sweep_functions(sweep) if argv[1] == "functions" else sweep_class(sweep, argv[1])
    elif mode == "behind-new":
        info = behind_new(sweep)
    elif mode == "scenario":
        try:
            info = SCENARIOS[argv[1]](sweep)
        except AttributeError as exc:
            info = {}
            sweep.failures.append({"call": f"scenario {argv[1]}",
                                   "problem": f"AttributeError: {exc} (the scenario stopped there)"})
        except RuntimeError as exc:
            if UNAVAILABLE not in str(exc):
                raise
            info = {"skipped": str(exc)}
    else:
        raise SystemExit(f"unknown mode {mode}")
    sweep.note("done")
    print(json.dumps({"calls": sweep.calls, "failures": sweep.failures,
                      "seconds": round(time.monotonic() - started, 2), **info}))
    sys.stdout.flush()
    if info.get("unavailable"):
        return 3
    return 1 if sweep.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
