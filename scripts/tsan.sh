#!/usr/bin/env bash
# The native suite built with ThreadSanitizer (ZOLK_SANITIZE=thread) in build/tsan, running the
# stress tests that drive sixteen threads at one object (cache, cache manager, in-process queue,
# revocation list, router, metrics, tracer) and the hand-overs of a lock, a permit or a Redis
# reply to another thread's blocking call (Redis on 127.0.0.1:6379, as scripts/setup.sh
# starts it); any TSan report fails the run. The suppressions in tests/tsan_suppressions.txt
# cover races inside third-party headers only.
# `scripts/tsan.sh FILTER` runs another gtest filter instead.
set -euo pipefail
cd "$(dirname "$0")/.."
stress='*StressTest.*:MemoryQueueTest.EightProducersAndEightConsumers*:RevocationList.SixteenThreads*'
stress+=':RouterTest.SixteenThreads*:MetricsRegistry.SixteenThreads*:Tracer.SixteenThreads*'
stress+=':BlockingHandoffTest.*:RedisCacheTest.BlockingCallsInARow*'
stress+=':LoopTest.*:WithdrawnWaitTest.*'  # a blocking call giving up; waits withdrawn as releases race
# name lookups answered from lookup threads, or dropped once their task stopped waiting (the
# forked-child case stays out: ThreadSanitizer ends a child that starts threads after a fork)
stress+=':ResolverTest.HostsNamesAndLiteralsResolve:ResolverTest.UnansweredNamesHearLimitsAndInterruptions'
stress+=':ResolverTest.HostsNamesNeverWaitBehindUnansweredNames'
stress+=':AmqpInterruptTest.AnOpenCut*:AmqpConnectionTest.*'  # AMQP connections closed and ended by their own thread
stress+=':AmqpStallTest.*'  # AMQP writes failed by a stalled link; an exit that waits for, then cuts, them
stress+=':MemoryCacheGrowthTest.*'  # fresh in-process caches filled by eight threads while their tables grow
stress+=':RedisBackgroundTest.*:RedisQueueOutageTest.*:RedisPushFenceTest.*:RedisQueueExitTest.*:*QueueContract.ABatchCutShort*:*QueueContract.CallsCutJustBeforeTheProcessExits*'  # Redis queue work handed to its background
stress+=':*QueueContract.ManyReceivesCutAtOnce*'  # more cut receives than a server's connections, beside a silent one
# the loss report's counts from many threads, and the log file's lock: a lock held by another
# process (a forked child that starts no thread) waited for with a limit; a log file that is a pipe
# nobody reads, and one read slowly, whose held descriptor and unfinished line loggers in
# several threads take turns at
stress+=':LossReportTest.*:AppendLockTest.*:LoggerTest.ALockHeldByAnotherProcess*:LoggerTest.APipeAsTheLogFile*'
stress+=':LoggerTest.ASlowReaderGetsWholeLines*'
# entries logged after the writers ended, sharing one wait, behind a reader gone, stalled or slow
# (a descriptor the program takes over while the writer waits on it stays out: ThreadSanitizer
# reports that dup2 itself, the program's act the test plays, as a race on the descriptor)
stress+=':LoggerTest.EntriesLoggedAfterTheWritersEnded*'
# a logger made before `main`, ahead of the library's own objects; a forked child that logs,
# exits and forks a grandchild that logs and exits, the held pipes' table and its lock copied at
# each fork (each process forks with no other thread, so the children are watched too)
stress+=':LoggerTest.ALoggerMadeBeforeTheLibrarysObjects*:LoggerTest.AForkedChildAndItsOwnForkedChild*'
# the writer of the standard streams, in processes of their own: a stream closed as the library
# loaded, the facade's lines on standard error. The other StreamWriterTest cases stay out: each
# forks a child that starts the stream's writer thread, which ThreadSanitizer ends (die_after_fork)
# when the process it forked from had other threads, as this one has by then
stress+=':StreamWriterTest.AStreamClosedAtLoad*:LogFacadeTest.*'
filter=${1:-$stress}
build=build/tsan
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLK_TESTS=ON -DZOLK_SANITIZE=thread \
    -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
fi
cmake --build "$build" --target zolk_native_tests
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$PWD/tests/tsan_suppressions.txt" \
  "$build/zolk_native_tests" --gtest_filter="$filter"
