// The share cards' figures as metrics, for any source whose stats() gives a
// record with rendered, cached, refused and abandoned counts and a cache record (entries,
// bytes, budget, evictions). Taken by shape, as cache_metrics.h does, so that
// this folder does not depend on the handlers.
#ifndef SERVER_OPS_CARD_METRICS_H_
#define SERVER_OPS_CARD_METRICS_H_

#include "server/ops/metrics.h"

namespace kelo::ops {

// Registers kelo_cards_{rendered,cached,refused,abandoned}_total and
// kelo_card_cache_{evictions_total,entries,bytes,budget_bytes}, each read
// through `stats()` at every scrape; `stats` must be safe to call from the
// scraping thread and stay callable as long as `registry`.
template <typename StatsFn>
void AddCardMetrics(Registry* registry, StatsFn stats) {
  registry->AddCounterFunc("kelo_cards_rendered_total", "Share cards rendered.",
                           [stats] { return static_cast<double>(stats().rendered); });
  registry->AddCounterFunc("kelo_cards_cached_total",
                           "Share card requests answered from the card cache.",
                           [stats] { return static_cast<double>(stats().cached); });
  registry->AddCounterFunc("kelo_cards_refused_total",
                           "Share card requests refused (503) because the render queue was full.",
                           [stats] { return static_cast<double>(stats().refused); });
  registry->AddCounterFunc("kelo_cards_abandoned_total",
                           "Share card renders dropped because every request for them had hung up.",
                           [stats] { return static_cast<double>(stats().abandoned); });
  registry->AddCounterFunc("kelo_card_cache_evictions_total",
                           "Cards dropped from the card cache to stay within its budget.",
                           [stats] { return static_cast<double>(stats().cache.evictions); });
  registry->AddGaugeFunc("kelo_card_cache_entries", "Cards in the card cache.",
                         [stats] { return static_cast<double>(stats().cache.entries); });
  registry->AddGaugeFunc("kelo_card_cache_bytes", "Bytes the card cache holds.",
                         [stats] { return static_cast<double>(stats().cache.bytes); });
  registry->AddGaugeFunc("kelo_card_cache_budget_bytes", "The most bytes the card cache may hold.",
                         [stats] { return static_cast<double>(stats().cache.budget); });
}

}  // namespace kelo::ops

#endif  // SERVER_OPS_CARD_METRICS_H_
