"""ZOLKConfig.get on a 1,000-key store against a dict lookup of the same keys.

Both sides look up every key of a 1,000-key store once per loop iteration, in the same
shuffled order; the dict side is `d.get(k)`, the closest Python peer of a method that returns
None for a missing key.

ZOLKConfig remembers the str it made for each value read with an exact str key, so the main
figures are for repeated reads: a loop calling the bound method, and `map(config.get, keys)`
against `map(d.get, keys)`, where the method taken as a value is called by `map` itself. The second figure passes the keys as a str subclass, which
skips that memo: it is the cost of a first read (hash, map probe, a new str per call).
"""
import random

from harness import compare

import zolk

N = 1000
keys = [f"section{i % 37}.sub{i % 11}.key{i}" for i in range(N)]
values = [f"value-{i}-" + "x" * (i % 24) for i in range(N)]

cfg = zolk.ZOLKConfig()
d = {}
for k, v in zip(keys, values):
    cfg.set(k, v)
    d[k] = v
order = keys[:]
random.Random(7).shuffle(order)
assert all(cfg.get(k) == d.get(k) for k in order)


def zolk_loop(n, get=cfg.get, order=order):
    for _ in range(n):
        for k in order:
            get(k)


def dict_loop(n, get=d.get, order=order):
    for _ in range(n):
        for k in order:
            get(k)


def zolk_map_loop(n, get=cfg.get, order=order):
    for _ in range(n):
        for _ in map(get, order):
            pass


def dict_map_loop(n, get=d.get, order=order):
    for _ in range(n):
        for _ in map(get, order):
            pass


class Key(str):
    pass


plain_order = [Key(k) for k in order]


def zolk_first_read_loop(n, get=cfg.get, order=plain_order):
    for _ in range(n):
        for k in order:
            get(k)


def dict_subclass_loop(n, get=d.get, order=plain_order):
    for _ in range(n):
        for k in order:
            get(k)


if __name__ == "__main__":
    compare("ZOLKConfig.get vs dict.get (1,000 keys)", zolk_loop, dict_loop, loops=True, inner=20,
            peer_name="dict")
    compare("map(ZOLKConfig.get, keys) vs map(dict.get, keys)", zolk_map_loop, dict_map_loop, loops=True,
            inner=20, peer_name="dict")
    compare("ZOLKConfig.get first read (no memo) vs dict.get", zolk_first_read_loop, dict_subclass_loop,
            loops=True, inner=20, peer_name="dict")
