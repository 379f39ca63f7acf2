"""A small application: a few modules with dependencies and priorities, run once, then the
in-process services a Python program reaches directly.

The modules are declarations: the runtime orders them by their dependencies (and by
priority among modules ready at the same time), drives them through the lifecycle and
announces every step; the built-in lifecycle observer logs each announcement and the
analytics module writes a summary. Afterwards the example caches a value in process,
issues and checks a token, and validates an address. Run it from any directory; it writes
under ./.qrn.
"""
import gc
import json
import re
import secrets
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
    # The log may hold lines of earlier runs (of this or another application): ours follow
    # whatever it holds now.
    log_path = app_dir / "logs" / "qrn.log"
    ours_from = log_path.stat().st_size if log_path.exists() else 0

    runtime.py_run(lambda: print("callback: called before the first announcement"))

    # Dropping the last handles lets the log writer put everything on disk before we read it.
    del runtime, context
    gc.collect()

    with log_path.open("rb") as log:
        log.seek(ours_from if log_path.stat().st_size >= ours_from else 0)  # from 0 once rotated
        ours = log.read().decode("utf-8", "replace")
    started = [m for m, p in re.findall(r'module=(\S+) phase=(\S+)"', ours) if p in ("start", "async_start")]
    print("modules started in this order:", " -> ".join(dict.fromkeys(started)))
    summary_path = app_dir / "observability" / "lifecycle_analytics.json"
    summary = json.loads(summary_path.read_text())
    print(f"log file:          {log_path}")
    print(f"analytics summary: {summary_path} ({summary['total_events']} announcements counted)")

    use_services()


def use_services() -> None:
    cache = zolk.ZOLKCacheManager()
    cache.set("greeting", "hello", 60)
    value = cache.get("greeting")
    stats = cache.stats()
    print(f"cache: {value!r} ({stats.hits} hit, {stats.misses} misses)")
    print("cache module:", zolk.ZOLKCacheModule(zolk.ZOLKCacheConfig()).get_cache_manager_status())

    # A fresh secret per run: tokens only need to outlive this process here.
    auth = zolk.ZOLKAuthModule(zolk.ZOLKAuthConfig(
        jwt_secret=secrets.token_urlsafe(32), oauth_providers=[], oauth_cache_redis_url="",
        jwt_expiry_secs=3600, session_timeout_secs=1800, enabled=True, enable_api_keys=False,
        enable_session_auth=True, oauth_cache_backend_type=zolk.ZOLKCacheBackendType.Memory))
    token = auth.generate_test_token("alice", ["user"], ["read"])
    print("token for alice is valid:", auth.validate_jwt_token(token))

    validation = zolk.ZOLKValidationModule
    print("alice@example.com is an e-mail address:", validation.validate_email("alice@example.com"))

if __name__ == "__main__":
    main()
