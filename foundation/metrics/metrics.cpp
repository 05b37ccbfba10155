/*
 * Builds metrics, keeps them in one sorted process-wide registry and writes them out as Prometheus
 * text or as JSON metadata. A constructor runs init, which checks names and builds the labeled
 * identifier, then stores the value function if the kind has one, and calls finish, which
 * registers the metric through RegisterHook. That order matters because a registered metric is at
 * once visible to exporters on other threads. The registry, the global labels and the flag that
 * freezes those labels share one lock: writers take it exclusively, readers shared.
 */
#include "foundation/metrics/metrics.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "foundation/json/writer.hpp"
#include "foundation/metrics/internal.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::metrics {

// The sentinels are function-local statics, so they are built on first use, thread-safely, and can
// be used while other static objects are still being initialized. Callers get a reference to one
// shared object.
const Error& ErrAlreadyStarted() {
  static const Error e = errors::Sentinel("can only be changed before first metric is registered");
  return e;
}
const Error& ErrAlreadyRegistered() {
  static const Error e = errors::Sentinel("metric already registered");
  return e;
}
const Error& ErrInvalidOptions() {
  static const Error e = errors::Sentinel("invalid options");
  return e;
}
const Error& ErrAlreadyInitialized() {
  static const Error e = errors::Sentinel("already initialized");
  return e;
}

namespace detail {

RegistryState& State() {
  static auto* s = new RegistryState();  // never destroyed: exporters may run late
  return *s;
}

// Written as plain ASCII range checks, so the locale has no influence. The empty check must come
// first because s[0] is read next.
bool MatchesPrometheusFormat(std::string_view s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!head(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

void AppendLabel(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  utils::AppendQuote(out, value);
}

// Clears the three guarded fields under one lock, so that global labels can be added again before
// the next metric is created.
void ResetForTesting() {
  auto& s = State();
  std::unique_lock lock(s.mu);
  s.registry.clear();
  s.globalLabels.clear();
  s.firstMetricRegistered = false;
}

}  // namespace detail

namespace {

// Distinct identifiers can map to one series: "a/b" and "a_b" both give a_b, and with equal labels
// the second one is refused as a duplicate.
std::string seriesNameOf(std::string_view id) {
  std::string name(id);
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return. An
// all-space string makes b reach e, so the result is empty.
std::string trimSpace(std::string s) {
  auto sp = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) ++b;
  while (e > b && sp(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

// Must run once per object, before registration: labelText_ is appended to, and the registry sorts
// by the identifier built here. A rejected name returns before the flag is set, so global labels
// can still be added afterwards.
Error Metric::init(std::string_view id, Labels labels, const Options* opts) {
  auto& st = detail::State();
  if (opts != nullptr) opts_ = *opts;

  std::string name = seriesNameOf(id);
  if (!detail::MatchesPrometheusFormat(name)) {
    return errors::Errorf("metric name {} must match {}", utils::Quote(name), kPrometheusFormat);
  }
  for (const auto& [k, v] : labels) {
    if (!detail::MatchesPrometheusFormat(k)) {
      return errors::Errorf("metric label name {} must match {}", utils::Quote(k),
                            kPrometheusFormat);
    }
  }
  // Options left at zero, or not passed, end up here as PermitUser.
  if (opts_.Permission < PermitAnyone) opts_.Permission = PermitUser;

  id_ = std::string(id);
  labels_ = std::move(labels);
  {
    // Setting the flag and copying the global labels under one exclusive lock leaves no gap in
    // which AddGlobalLabel could add a label this metric misses. The rest works on the object's
    // own data and needs no lock.
    std::unique_lock lock(st.mu);
    st.firstMetricRegistered = true;
    seriesName_ = trimSpace(std::move(name));
    // try_emplace keeps a label the metric already has, so its own value wins over the global one.
    for (const auto& [k, v] : st.globalLabels) labels_.try_emplace(k, v);
    if (labels_.empty()) {
      labeledId_ = seriesName_;
      return {};
    }
  }
  std::vector<std::string> parts;
  parts.reserve(labels_.size());
  for (const auto& [k, v] : labels_) {
    std::string p;
    detail::AppendLabel(p, k, v);
    parts.push_back(std::move(p));
  }
  // The map is ordered by key, but the identifier is ordered by label text, which can differ: keys
  // a and a1 become a1="..." before a="..." because '1' sorts below '='.
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) {
    if (!labelText_.empty()) labelText_.push_back(',');
    labelText_ += p;
  }
  labeledId_ = seriesName_ + "{" + labelText_ + "}";
  return {};
}

Error Metric::registerMetric(const std::shared_ptr<Metric>& m) {
  auto& st = detail::State();
  std::unique_lock lock(st.mu);
  // One binary search serves both purposes: pos is where an equal identifier would be, and
  // otherwise the place where inserting keeps the order.
  auto pos = std::lower_bound(
      st.registry.begin(), st.registry.end(), m->LabeledID(),
      [](const std::shared_ptr<Metric>& a, const std::string& id) { return a->LabeledID() < id; });
  if (pos != st.registry.end() && (*pos)->LabeledID() == m->LabeledID()) {
    return ErrAlreadyRegistered();
  }
  st.registry.insert(pos, m);
  st.firstMetricRegistered = true;
  return {};
}

// ---- counters and gauges ----

void Counter::WritePrometheus(std::string& out) const {
  out += LabeledID();
  out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}\n", Get());
}

void FetchingCounter::WritePrometheus(std::string& out) const {
  // Fetched before out is touched, so an exception from the function leaves no partial line. The
  // line prints this local value, which a concurrent export cannot change.
  uint64_t v = fetch_();
  v_.store(v, std::memory_order_relaxed);
  out += LabeledID();
  out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}\n", v);
}

void Gauge::WritePrometheus(std::string& out) const {
  double v = fn_();
  out += LabeledID();
  out.push_back(' ');
  AppendNumber(out, v);
  out.push_back('\n');
}

void AppendNumber(std::string& out, double v) {
  // Integral values within the int64 range print as integers.
  if (std::isfinite(v) && v == std::trunc(v) && v >= -9223372036854775808.0 &&
      v < 9223372036854775808.0) {
    // The upper bound is exclusive because 2^63 itself does not fit int64_t and the cast would be
    // undefined. Negative zero prints as 0.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Shortest round-trip digits in exponent form tell the decimal exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  int exp = 0;
  auto epos = sci.find('e');
  // from_chars does not accept a leading '+', so it is skipped along with the 'e'; a '-' is left
  // for it to parse.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // 123456.5 has the form 1.234565e+05, exponent 5, and goes on to fixed form; 1234567.5 has
  // exponent 6 and is written as it stands.
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  // Overwrites buf, which sci points into, so sci must not be used from here on.
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr - buf);
}

namespace {

// Last step of each constructor. On failure the metric is dropped and the caller gets only the
// error.
template <class T>
Result<std::shared_ptr<T>> finish(std::shared_ptr<T> m) {
  if (Error err = detail::RegisterHook::Register(m); err) {
    return errors::Unexpected(std::move(err));
  }
  return m;
}

}  // namespace

namespace detail {
Error RegisterHook::Register(const std::shared_ptr<Metric>& m) {
  // A duplicate returns here, so the restore step runs only for a counter that is in the registry.
  if (Error err = Metric::registerMetric(m); err) return err;
  if (auto* c = dynamic_cast<Counter*>(m.get()); c != nullptr && c->Opts().Persist) {
    RestorePersistedCounter(*c);
  }
  return {};
}
}  // namespace detail

Result<std::shared_ptr<Counter>> NewCounter(std::string_view id, Labels labels,
                                            const Options* opts) {
  // The constructor is private and open to this friend function only, which is why make_shared
  // cannot be used.
  std::shared_ptr<Counter> m(new Counter());
  if (Error err = m->init(id, std::move(labels), opts); err) return errors::Unexpected(err);
  return finish(std::move(m));
}

Result<std::shared_ptr<FetchingCounter>> NewFetchingCounter(std::string_view id, Labels labels,
                                                            std::function<uint64_t()> fetch,
                                                            const Options* opts) {
  std::shared_ptr<FetchingCounter> m(new FetchingCounter());
  if (Error err = m->init(id, std::move(labels), opts); err) return errors::Unexpected(err);
  // Checked after init, so a bad name is reported first, and a missing function still leaves the
  // global labels frozen.
  if (!fetch) {
    return errors::Unexpected(
        errors::WithMessage(ErrInvalidOptions(), "invalid options: no fetch function provided"));
  }
  // Must be set before finish, since an exporter may call it as soon as the metric is registered.
  m->fetch_ = std::move(fetch);
  return finish(std::move(m));
}

Result<std::shared_ptr<Gauge>> NewGauge(std::string_view id, Labels labels,
                                        std::function<double()> fn, const Options* opts) {
  std::shared_ptr<Gauge> m(new Gauge());
  if (Error err = m->init(id, std::move(labels), opts); err) return errors::Unexpected(err);
  if (!fn) {
    return errors::Unexpected(
        errors::WithMessage(ErrInvalidOptions(), "invalid options: no value function provided"));
  }
  m->fn_ = std::move(fn);
  return finish(std::move(m));
}

Result<std::shared_ptr<Histogram>> NewHistogram(std::string_view id, Labels labels,
                                                const Options* opts) {
  std::shared_ptr<Histogram> m(new Histogram());
  if (Error err = m->init(id, std::move(labels), opts); err) return errors::Unexpected(err);
  return finish(std::move(m));
}

// ---- registry ----

Error AddGlobalLabel(std::string_view name, std::string_view value) {
  auto& st = detail::State();
  std::unique_lock lock(st.mu);
  // Tested before the name, so a late call gets this error even when the name is bad too.
  if (st.firstMetricRegistered) return ErrAlreadyStarted();
  if (!detail::MatchesPrometheusFormat(name)) {
    return errors::Errorf("metric label name {} must match {}", utils::Quote(name),
                          kPrometheusFormat);
  }
  st.globalLabels[std::string(name)] = std::string(value);
  return {};
}

Labels GlobalLabels() {
  auto& st = detail::State();
  std::shared_lock lock(st.mu);
  return st.globalLabels;
}

std::vector<std::shared_ptr<Metric>> Registered() {
  auto& st = detail::State();
  std::shared_lock lock(st.mu);
  // Returns a copy, whose shared pointers keep the metrics alive after the lock is released.
  return st.registry;
}

void WriteMetrics(std::string& out, int8_t permission, uint8_t level) {
  // Snapshot first: value functions may create metrics, which takes the
  // registry's write lock.
  std::vector<std::shared_ptr<Metric>> visible;
  {
    auto& st = detail::State();
    std::shared_lock lock(st.mu);
    visible.reserve(st.registry.size());
    for (const auto& m : st.registry) {
      // Both thresholds must be met: a metric with default options needs permission 2 and is
      // hidden from PermitAnyone, whatever the level.
      if (permission >= m->Opts().Permission && level >= m->Opts().ExpertiseLevel) {
        visible.push_back(m);
      }
    }
  }
  // Metrics created by a value function during this loop are not in the snapshot and first appear
  // in a later call.
  for (const auto& m : visible) m->WritePrometheus(out);
}

std::string ExportMetricsJSON() {
  json::Writer w;
  w.BeginArray();
  {
    auto& st = detail::State();
    // The lock can be held for the whole loop because only stored metadata is read and no value
    // function runs.
    std::shared_lock lock(st.mu);
    for (const auto& m : st.registry) {
      const Options& o = m->Opts();
      w.BeginObject().Key("Identifier").String(m->ID());
      w.Key("Labels").BeginObject();
      for (const auto& [k, v] : m->GetLabels()) w.Key(k).String(v);
      w.EndObject();
      w.Key("LabeledIdentifier").String(m->LabeledID());
      w.Key("Options").BeginObject();
      w.Key("Name").String(o.Name);
      w.Key("AlertLimit").Float64(o.AlertLimit);
      w.Key("AlertTimeframe").Float64(o.AlertTimeframe);
      w.Key("Permission").Int64(o.Permission);
      w.Key("ExpertiseLevel").Uint64(o.ExpertiseLevel);
      w.Key("Persist").Bool(o.Persist);
      w.EndObject().EndObject();
    }
  }
  w.EndArray();
  auto text = w.Finish();
  // If the writer yields no text, the caller gets an empty array, which still parses as JSON.
  return text ? *text : "[]";
}

}  // namespace foundation::metrics
