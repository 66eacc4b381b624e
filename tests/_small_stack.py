"""A call run on a thread of its own with a stack of a given size, which the caller waits for: how the tests and
bench/sql_room.py reach the module's own thread (a call from a thread with less stack than a classification
needs runs there), and the limits on small stacks."""

import threading


def run_on_stack(work, stack=64 << 10):
    """Runs work() on a new thread with `stack` bytes of stack and waits for it; what work() raised, the caller's
    thread raises (KeyboardInterrupt and the other BaseException-only errors included). The stack size for threads
    made later is put back."""
    failure = []

    def run():
        try:
            work()
        except BaseException as error:  # carried to the caller unchanged
            failure.append(error)

    previous = threading.stack_size(stack)
    try:
        worker = threading.Thread(target=run)
        worker.start()
    finally:
        threading.stack_size(previous)
    worker.join()
    if failure:
        raise failure[0]
