"""Shared timing helpers for the benchmarks: best-of-N nanoseconds per statement, and a table printer."""
import timeit


def ns_per_call(stmt, env, number=200_000, repeat=7):
    """Best of `repeat` runs of `number` executions of the statement, in nanoseconds per execution."""
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def ns_per_call_interleaved(stmts, env, number=200_000, repeat=7):
    """Best of `repeat` runs of each statement, the runs taken in turn (one run of each, then again), so that
    a change in the machine's load falls on all of them alike and their ratios stay fair."""
    timers = [timeit.Timer(s, globals=env) for s in stmts]
    best = [float("inf")] * len(stmts)
    for _ in range(repeat):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number=number))
    return [b / number * 1e9 for b in best]


def print_table(title, rows, floor_label=None):
    """rows: (label, ns); ratios are against the row named floor_label (the first row by default)."""
    floor = dict(rows).get(floor_label, rows[0][1]) if rows else 1.0
    print(f"\n{title}")
    print(f"  {'case':<62} {'ns/call':>10} {'x floor':>9}")
    for label, ns in rows:
        print(f"  {label:<62} {ns:>10.1f} {ns / floor:>9.2f}")
