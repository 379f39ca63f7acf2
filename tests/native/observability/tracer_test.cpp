// The tracer natively: identifier form, how the per-thread context nests and unwinds (also
// when spans cross threads), sampling strategies, and lock failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "observability/tracer.h"

namespace zolk::observability {
namespace {

// The expected form is lowercase hex in groups of 8-4-4-4-12, with a 4 as the version digit and 8,
// 9, a or b as the variant digit. An absent identifier never matches.
bool is_uuid_v4(const std::optional<SpanId>& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return id && std::regex_match(id->text(), form);
}

// "-" stands for an absent identifier, so a context holding only one of its two identifiers still
// reads as one line.
std::string text(const std::optional<SpanId>& id) { return id ? id->text() : "-"; }

// The current context as "trace/span", "empty" or "absent", so expectations read as one line.
std::string current() {
  // "absent" means the thread has no context at all. "empty" means it has one with neither
  // identifier, as left after a trace's root ends.
  auto c = observability::tracing_context::get_current();
  if (!c) return "absent";
  if (!c->trace_id && !c->span_id) return "empty";
  return text(c->trace_id) + "/" + text(c->span_id);
}

std::string current_is(SpanId trace, SpanId span) { return trace.text() + "/" + span.text(); }

// Runs `f` on a fresh thread, whose context starts absent.
template <class F>
void on_new_thread(F f) {
  // The join comes before returning, so a test's expectations on that thread finish before the
  // test goes on. Since the context is per thread, each test starts from "absent" whatever ran
  // before on the main thread.
  std::thread t(f);
  t.join();
}

TEST(Tracer, IdentifiersAreVersion4Uuids) {
  Tracer tracer(1.0);
  on_new_thread([&] {
    auto trace = tracer.start_trace("t");
    auto span = tracer.start_span_from_context("s", SpanKind::Client);
    EXPECT_TRUE(is_uuid_v4(trace));
    EXPECT_TRUE(is_uuid_v4(span));
    EXPECT_NE(*trace, *span);
    // The text form reads back as the same identifier; any other text names no span.
    EXPECT_EQ(SpanId::from_text(span->text()), *span);
    // The bad texts are empty, one character too long, and shifted by one with a dash at the end.
    // Each parses to the default SpanId rather than failing loudly.
    for (std::string bad : {std::string(), span->text() + "0", span->text().substr(1) + "-"}) {
      EXPECT_EQ(SpanId::from_text(bad), SpanId{}) << bad;
    }
    std::string upper = span->text();
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Parsing is case sensitive. The guard skips the check for an identifier with no letters,
    // where uppercasing changes nothing and the text would still parse.
    if (upper != span->text()) EXPECT_EQ(SpanId::from_text(upper), SpanId{});
  });
}

TEST(Tracer, ContextNestsAndUnwinds) {
  Tracer tracer(1.0);
  on_new_thread([&] {
    EXPECT_EQ(current(), "absent");
    // With no context there is no parent, so no span starts.
    EXPECT_EQ(tracer.start_span_from_context("orphan", SpanKind::Internal), std::nullopt);

    SpanId trace = *tracer.start_trace("request");
    // start_trace returns the trace's identifier; the root span it opens, and makes current, is
    // read from the context instead.
    SpanId root = observability::tracing_context::get_current()->span_id.value();
    SpanId a = *tracer.start_span_from_context("a", SpanKind::Internal);
    EXPECT_EQ(current(), current_is(trace, a));
    SpanId b = *tracer.start_span_from_context("b", SpanKind::Internal);
    EXPECT_EQ(current(), current_is(trace, b));

    // Ending the current span moves the context back to its parent: b's parent is a.
    ASSERT_TRUE(tracer.end_span(b, SpanStatus::ok()).ok());
    EXPECT_EQ(current(), current_is(trace, a));
    SpanId sibling = *tracer.start_span_from_context("b2", SpanKind::Internal);
    ASSERT_TRUE(tracer.end_span(sibling, SpanStatus::ok()).ok());
    ASSERT_TRUE(tracer.end_span(a, SpanStatus::ok()).ok());
    EXPECT_EQ(current(), current_is(trace, root));

    ASSERT_TRUE(tracer.end_span(root, SpanStatus::ok()).ok());
    EXPECT_EQ(current(), "empty");
    // An empty context names no trace, so starting a span from it fails just as from an absent
    // one.
    EXPECT_EQ(tracer.start_span_from_context("late", SpanKind::Internal), std::nullopt);

    // Filed in the order they ended, each under its parent.
    TraceStore store = tracer.export_traces();
    // The order they ended is b, b2, a, root. Only the root has no parent, and it is the one filed
    // with kind Server.
    const std::vector<Span>& spans = store.at(trace);
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].span_id, b);
    EXPECT_EQ(spans[0].parent_span_id, a);
    EXPECT_EQ(spans[1].parent_span_id, a);  // the sibling
    EXPECT_EQ(spans[2].parent_span_id, root);
    EXPECT_EQ(spans[3].parent_span_id, std::nullopt);
    EXPECT_EQ(spans[3].kind, SpanKind::Server);
  });
}

TEST(Tracer, EndingASpanWhoseParentEndedLeavesTheContext) {
  Tracer tracer(1.0);
  on_new_thread([&] {
    SpanId trace = *tracer.start_trace("t");
    SpanId a = *tracer.start_span_from_context("a", SpanKind::Internal);
    SpanId b = *tracer.start_span_from_context("b", SpanKind::Internal);
    ASSERT_TRUE(tracer.end_span(a, SpanStatus::ok()).ok());
    // a's parent (the root) is active, so the context moved there; ending b, whose parent
    // a is gone, leaves it where it is.
    std::string root_context = current();
    ASSERT_TRUE(tracer.end_span(b, SpanStatus::ok()).ok());
    EXPECT_EQ(current(), root_context);
  });
}

TEST(Tracer, EachThreadHasItsOwnContext) {
  Tracer tracer(1.0);
  on_new_thread([&] {
    SpanId trace = *tracer.start_trace("main");
    SpanId a = *tracer.start_span_from_context("a", SpanKind::Internal);
    SpanId root;
    SpanId other_trace;

    // The inner thread shares the tracer but not the context. Ending a there reaches across
    // threads through the tracer's own span records.
    on_new_thread([&] {
      // A new thread sees no context, whatever its parent thread holds.
      EXPECT_EQ(current(), "absent");
      EXPECT_EQ(tracer.start_span_from_context("x", SpanKind::Internal), std::nullopt);
      // Ending the other thread's span moves this thread's context to that span's parent.
      ASSERT_TRUE(tracer.end_span(a, SpanStatus::ok()).ok());
      auto c = observability::tracing_context::get_current();
      ASSERT_TRUE(c);
      EXPECT_EQ(c->trace_id, trace);
      // root and other_trace are written on the inner thread and read by the outer one only after
      // the join inside on_new_thread.
      root = c->span_id.value();
      // A trace of its own nests independently.
      other_trace = *tracer.start_trace("worker");
      SpanId w = *tracer.start_span_from_context("w", SpanKind::Internal);
      EXPECT_EQ(current(), current_is(other_trace, w));
    });

    // This thread's context still names a, though a ended on the other thread.
    EXPECT_EQ(current(), current_is(trace, a));
    EXPECT_NE(root, a);
    // The worker's trace is a separate trace, not a child of the main one.
    EXPECT_NE(other_trace, trace);
  });
}

// Each tracer keeps its own traces, so the second does not recognise the trace in the context and
// starts nothing from it.
TEST(Tracer, ContextOfAnotherTracersTraceIsNotUsed) {
  Tracer first(1.0), second(1.0);
  on_new_thread([&] {
    ASSERT_TRUE(first.start_trace("t"));
    EXPECT_EQ(second.start_span_from_context("s", SpanKind::Internal), std::nullopt);
    EXPECT_TRUE(first.start_span_from_context("s", SpanKind::Internal));
  });
}

TEST(Tracer, BaggageIsCarriedToChildSpans) {
  Tracer tracer(1.0);
  on_new_thread([&] {
    SpanId trace = *tracer.start_trace("t");
    auto c = *observability::tracing_context::get_current();
    EXPECT_TRUE(c.baggage.empty());
    // The baggage is edited on a copy of the context, and set_current installs it before the child
    // starts. The check after the start shows the child's context kept the entry.
    c.baggage["tenant"] = "acme";
    observability::tracing_context::set_current(c);
    ASSERT_TRUE(tracer.start_span_from_context("s", SpanKind::Internal));
    EXPECT_EQ(observability::tracing_context::get_current()->baggage.at("tenant"), "acme");
  });
}

// Each thread opens a root and four nested spans, then ends them innermost first, checking after
// each end that the context returned to the parent. Failures are counted in an atomic rather than
// asserted.
TEST(Tracer, SixteenThreadsNestConcurrently) {
  Tracer tracer(1.0);
  constexpr int kThreads = 16, kTraces = 200, kDepth = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kTraces; ++i) {
        auto trace = tracer.start_trace("t");
        // The stack starts with the root, so ending it last leaves the context "empty".
        std::vector<SpanId> stack{observability::tracing_context::get_current()->span_id.value()};
        for (int d = 0; d < kDepth; ++d) stack.push_back(*tracer.start_span_from_context("s", SpanKind::Internal));
        while (!stack.empty()) {
          if (!tracer.end_span(stack.back(), SpanStatus::ok()).ok()) ++failures;
          stack.pop_back();
          if (!stack.empty() && current() != current_is(*trace, stack.back())) ++failures;
        }
        if (current() != "empty") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tracer.active_span_count(), 0u);
  // Traces stay counted as active after all their spans end: 16 × 200 = 3200 traces with no active
  // span. Each exports kDepth + 1 = 5 spans.
  EXPECT_EQ(tracer.active_trace_count(), size_t(kThreads * kTraces));
  for (const auto& [id, spans] : tracer.export_traces()) ASSERT_EQ(spans.size(), size_t(kDepth + 1)) << id.text();
}

TEST(Tracer, SamplingRateIsClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The rate is clamped into [0, 1], while a NaN passes through unchanged.
  EXPECT_EQ(Tracer(7.0).sampling_rate(), 1.0);
  EXPECT_EQ(Tracer(-3.0).sampling_rate(), 0.0);
  EXPECT_TRUE(std::isnan(Tracer(nan).sampling_rate()));
  for (auto strategy : {SamplingStrategy::Random, SamplingStrategy::Hash, SamplingStrategy::Adaptive}) {
    EXPECT_TRUE(Tracer(7.0, strategy).should_sample());
    EXPECT_FALSE(Tracer(0.0, strategy).should_sample());
    EXPECT_FALSE(Tracer(nan, strategy).should_sample());  // fails every comparison
  }
}

TEST(Tracer, StrategiesSampleAtTheirRates) {
  const int n = 20000;
  Tracer random(0.25, SamplingStrategy::Random);
  Tracer hash(0.25, SamplingStrategy::Hash);
  int r = 0, h = 0;
  for (int i = 0; i < n; ++i) {
    r += random.should_sample();
    h += hash.should_sample();
  }
  // Over 20000 draws, Random must land within 0.02 of 0.25: between 4600 and 5400 hits.
  EXPECT_NEAR(double(r) / n, 0.25, 0.02);
  EXPECT_GT(h, 0);  // time-driven: only its being a real mix is stable to test
  EXPECT_LT(h, n);

  // Adaptive with nothing active doubles the rate (capped at 1), and keeps at most 100 counts.
  auto state = std::make_shared<TracerState>();
  Tracer adaptive(0.5, SamplingStrategy::Adaptive, state);
  // With nothing active, 0.5 doubles to 1, so every call samples. The 150 calls overfill the
  // window, which stays at kWindowCapacity.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(adaptive.should_sample());
  EXPECT_EQ(state->adaptive_window.read_safe("test")->size(), Tracer::kWindowCapacity);
}

TEST(Tracer, LockFailuresAreReportedOrAbsorbed) {
  auto state = std::make_shared<TracerState>();
  Tracer tracer(1.0, SamplingStrategy::Random, state);
  on_new_thread([&] {
    ASSERT_TRUE(tracer.start_trace("t"));
    SpanId span = *tracer.start_span_from_context("s", SpanKind::Internal);
    try {
      // A throw while the write guard on the spans lock is held poisons that lock for every later
      // call.
      auto guard = state->spans.write_safe("test");
      throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    Status ended = tracer.end_span(span, SpanStatus::ok());
    ASSERT_FALSE(ended.ok());
    // The error names the poisoned lock and the operation that wanted it, so end_span and the
    // span_mut path used by attributes and events can be told apart.
    EXPECT_EQ(ended.error().display(),
              "Invalid state: Lock error: Lock poisoned during acquisition: active spans for end span");
    EXPECT_EQ(tracer.span_set_attribute(span, "k", "v").error().display(),
              "Invalid state: Lock error: Lock poisoned during acquisition: active spans for span_mut");
    // Even a default SpanId yields the lock error, so the lock is taken before the identifier is
    // looked up.
    EXPECT_EQ(tracer.span_add_event(SpanId{}, "e", {}).error().display(),
              "Invalid state: Lock error: Lock poisoned during acquisition: active spans for span_mut");
    // Calls without an error result report a poisoned lock as no identifier, zero counts and an
    // empty export.
    EXPECT_EQ(tracer.start_trace("next"), std::nullopt);
    EXPECT_EQ(tracer.start_span_from_context("next", SpanKind::Internal), std::nullopt);
    EXPECT_EQ(tracer.active_span_count(), 0u);
    EXPECT_EQ(tracer.active_trace_count(), 0u);
    EXPECT_TRUE(tracer.export_traces().empty());
  });
}

}  // namespace
}  // namespace zolk::observability
