"""py_build plus py_run for applications of 10, 100 and 1,000 modules with random dependencies.

There is no peer to compare with; what matters is that the time per module stays flat as the
application grows (no quadratic step in ordering, passes or announcements). Each size is run
in a scratch working directory, median of several rounds.
"""
import os
import random
import statistics
import tempfile
import time

import zolk


def declarations(n, rng):
    mods = []
    for i in range(n):
        cls = zolk.ZOLKPythonAsyncServiceModule if i % 2 else zolk.ZOLKPythonServiceModule
        m = cls(f"m{i}")
        m.dependencies = [f"m{j}" for j in rng.sample(range(i), min(i, rng.randint(0, 3)))]
        m.priority = rng.randint(-3, 3)
        mods.append(m)
    rng.shuffle(mods)
    return mods


def build_and_run(mods):
    b = zolk.ZOLKAppBuilder()
    for m in mods:
        if isinstance(m, zolk.ZOLKPythonAsyncServiceModule):
            b.py_with_async_module(m)
        else:
            b.py_with_module(m)
    start = time.perf_counter()
    runtime = b.py_build()
    runtime.py_run(lambda: None)
    return time.perf_counter() - start


def main():
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        print(f"{'modules':>8} {'median ms':>10} {'us per module':>14}")
        for n in (10, 100, 1000):
            mods = declarations(n, rng)
            rounds = [build_and_run(mods) for _ in range(15 if n < 1000 else 7)]
            median = statistics.median(rounds)
            print(f"{n:>8} {median * 1e3:>10.2f} {median / n * 1e6:>14.1f}")


if __name__ == "__main__":
    main()
