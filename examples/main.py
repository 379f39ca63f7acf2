"""A small application: a few modules with dependencies and priorities, run once.

The modules are declarations: the runtime orders them by their dependencies (and by
priority among modules ready at the same time), drives them through the lifecycle and
announces every step; the built-in lifecycle observer logs each announcement and the
analytics module writes a summary. Run it from any directory; it writes under ./.qrn.
"""
import gc
import json
import re
from pathlib import Path

import zolk


def declare(cls, name, depends_on=(), priority=0):
    module = cls(name)
    module.dependencies = list(depends_on)
    module.priority = priority
    return module


def main() -> None:
    builder = zolk.ZOLKAppBuilder()
    builder.py_with_modules([
        declare(zolk.ZOLKPythonServiceModule, "metrics", priority=1),
        declare(zolk.ZOLKPythonServiceModule, "storage", priority=5),
    ])
    builder.py_with_async_modules([
        declare(zolk.ZOLKPythonAsyncServiceModule, "api", depends_on=["storage", "cache"]),
        declare(zolk.ZOLKPythonAsyncServiceModule, "cache", depends_on=["storage"], priority=2),
        declare(zolk.ZOLKPythonAsyncServiceModule, "worker", depends_on=["cache"], priority=-1),
    ])
    runtime = builder.py_build()
    context = runtime.get_context()
    app_dir = Path(context.fs().get_app_dir())

    runtime.py_run(lambda: print("callback: called before the first announcement"))

    # Dropping the last handles lets the log writer put everything on disk before we read it.
    del runtime, context
    gc.collect()

    log_path = app_dir / "logs" / "qrn.log"
    started = [m for m, p in re.findall(r'module=(\S+) phase=(\S+)"', log_path.read_text())
               if p in ("start", "async_start")]
    print("modules started in this order:", " -> ".join(dict.fromkeys(started)))
    summary_path = app_dir / "observability" / "lifecycle_analytics.json"
    summary = json.loads(summary_path.read_text())
    print(f"log file:          {log_path}")
    print(f"analytics summary: {summary_path} ({summary['total_events']} announcements counted)")


if __name__ == "__main__":
    main()
