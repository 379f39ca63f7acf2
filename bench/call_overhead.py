"""Call overhead: a one-bool method of a bound class against the builtin dict.get.

`ZOLKLogConfig().set_console_enabled(True)` does almost no work, so its time is the toolkit's
call path: method lookup, argument binding, the strict bool converter and the None result.
The peer `d.get(k)` on a small dict is the cheapest builtin method call with one argument.
Tight loops (loops=True) keep the harness's own call out of the measure.
"""
from harness import compare

import zolk

cfg = zolk.ZOLKLogConfig()
d = {"a": 1, "b": 2, "c": 3}


def zolk_loop(n, obj=cfg):
    for _ in range(n):
        obj.set_console_enabled(True)


def dict_loop(n, obj=d):
    for _ in range(n):
        obj.get("a")


if __name__ == "__main__":
    compare("ZOLKLogConfig.set_console_enabled(True) vs dict.get", zolk_loop, dict_loop, loops=True,
            inner=200000, peer_name="dict.get")
