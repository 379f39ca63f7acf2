"""Shared timing harness: zolk and its peer on the same inputs, in one process, interleaved.

Each round times `inner` calls of each candidate back to back (order alternating between
rounds, so neither always runs warm); the figure is the median over rounds of the per-call
time ratio zolk/peer. Absolute times are printed for orientation only: machines are shared.
"""
from __future__ import annotations

import gc
import statistics
import time
from typing import Callable


def _time_calls(fn: Callable[[], object], inner: int) -> float:
    start = time.perf_counter_ns()
    for _ in range(inner):
        fn()
    return (time.perf_counter_ns() - start) / inner


def _time_loop(loop: Callable[[int], object], inner: int) -> float:
    start = time.perf_counter_ns()
    loop(inner)
    return (time.perf_counter_ns() - start) / inner


def compare(name: str, zolk_fn, peer_fn, *, rounds: int = 21, inner: int = 20000,
            loops: bool = False, peer_name: str = "peer") -> float:
    """Prints and returns the median ratio zolk/peer of per-call times.

    With loops=True each candidate is a function taking a count and running that many
    iterations itself, which keeps the harness's own call out of what is measured.
    """
    timer = _time_loop if loops else _time_calls
    ratios, zolk_ns, peer_ns = [], [], []
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        timer(zolk_fn, max(1, inner // 10))
        timer(peer_fn, max(1, inner // 10))
        for r in range(rounds):
            if r % 2:
                p = timer(peer_fn, inner)
                z = timer(zolk_fn, inner)
            else:
                z = timer(zolk_fn, inner)
                p = timer(peer_fn, inner)
            zolk_ns.append(z)
            peer_ns.append(p)
            ratios.append(z / p)
    finally:
        if gc_was_enabled:
            gc.enable()
    ratio = statistics.median(ratios)
    print(f"{name}: zolk {statistics.median(zolk_ns):.1f} ns, {peer_name} "
          f"{statistics.median(peer_ns):.1f} ns, median ratio zolk/{peer_name} = {ratio:.3f}x")
    return ratio
