/*
 * Turns a card request into one answer, along one of two paths that share a render pool. A plain
 * seed is answered from the cache or joins a list of waiters kept per seed; the request that opens
 * the list posts the render, and that render fills the cache and then answers the whole list. A
 * request with a query carries its own reply through the pool and uses neither cache nor list. The
 * mutex guards only the waiter lists, and replies are called after it is released.
 */
#include "server/handlers/card_handler.h"

#include <exception>

#include "server/card/card_path.h"
#include "server/handlers/form_values.h"
#include "server/handlers/theme_request.h"
#include "server/lyric/lyric.h"
#include "server/net/router.h"
#include "text/theme_text.h"

namespace kelo {
namespace {

constexpr char kCannotRender[] = "cannot render the card";

// Whether an If-None-Match value ("*", or tags separated by commas, each
// perhaps weak) names `etag`.
bool namesTag(std::string_view ifNoneMatch, std::string_view etag) {
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = ifNoneMatch.substr(0, comma);
    // Without a comma the whole rest is consumed here; npos + 1 would wrap to 0, remove nothing
    // and loop forever.
    ifNoneMatch.remove_prefix(comma == std::string_view::npos ? ifNoneMatch.size() : comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    // Only the client's tag loses its weak prefix, so `etag` has to be passed without one to
    // match.
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

net::Response CardResponse(const card::Card& card, std::string_view ifNoneMatch) {
  net::Response response;
  response.SetHeader("ETag", card.etag);
  response.SetHeader("Cache-Control", kCardCacheControl);
  if (namesTag(ifNoneMatch, card.etag)) {
    response.status = 304;
    return response;
  }
  response.status = 200;
  response.SetHeader("Content-Type", card::kCardContentType);
  response.body = card.png;
  return response;
}

CardHandler::CardHandler(LyricText lyricText, Options options, Renderer render)
    : lyricText_(std::move(lyricText)),
      render_(std::move(render)),
      cache_(options.cacheBytes),
      pool_(options.threads, options.queue, options.niceness) {}

void CardHandler::Serve(const net::Request& request, net::Reply reply) {
  int64_t seed = 0;
  if (request.pathEncoded || !card::ParseCardPath(request.path, &seed) ||
      !card::CardQueryAllowed(request.rawQuery)) {
    net::Response response;
    net::NotFound(response);
    reply(std::move(response), {});
    return;
  }
  if (!request.rawQuery.empty()) {
    serveThemed(seed, request.rawQuery, std::string(request.Header("If-None-Match")),
                std::move(reply));
    return;
  }
  // Copied into a string because the waiter keeps it until a pool thread answers, perhaps after
  // this call has returned.
  std::string ifNoneMatch(request.Header("If-None-Match"));
  if (std::shared_ptr<const card::Card> card = cache_.Get(seed)) {
    ++cached_;
    reply(CardResponse(*card, ifNoneMatch), {});
    return;
  }
  {
    base::MutexLock lock(&mutex_);
    // `first` is true only for the request that creates the entry, and that one alone goes on to
    // post a render. Later requests leave their reply in the list and return.
    auto [it, first] = waiting_.try_emplace(seed);
    it->second.push_back(Waiter{std::move(reply), std::move(ifNoneMatch), request.gone});
    if (!first) return;
  }
  // Posted after the lock is released, because the second callback, which tells whether a queued
  // render is still wanted, locks mutex_ itself.
  if (pool_.TryPost([this, seed] { render(seed); },
                    [this, seed] { return dropIfAbandoned(seed); })) {
    return;
  }
  // Other requests may have joined the list since the lock was released, so all of it is refused,
  // not just this caller, whose reply was moved into the list too. `refused_` therefore counts
  // requests, not renders.
  for (Waiter& w : takeWaiters(seed)) {
    ++refused_;
    net::Response response;
    response.status = 503;
    response.SetHeader("Retry-After", kCardRetryAfter);
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "Too many cards are being drawn; try again shortly.\n";
    w.reply(std::move(response), {});
  }
}

void CardHandler::serveThemed(int64_t seed, std::string_view query, std::string ifNoneMatch,
                              net::Reply reply) {
  std::string folded;
  // `folded` stays empty unless every check passes, and empty means 404 below. Comparing the whole
  // query with the re-encoded theme rejects other spellings and extra pairs: `q=sea&q=x` yields
  // `sea` but differs from `q=sea`.
  if (themedText_) {
    std::optional<std::string> raw = FirstFormValue(query, "q");
    std::string trimmed, error;
    if (!raw || !ParseTheme(*raw, &trimmed, &folded, &error) ||
        query != "q=" + EncodeQueryValue(folded)) {
      folded.clear();
    }
  }
  if (folded.empty()) {
    net::Response response;
    net::NotFound(response);
    reply(std::move(response), {});
    return;
  }
  // `reply` is copied into the job rather than moved, since the refusal at the end still calls it
  // when the pool turns the job away.
  auto work = [this, seed, folded, ifNoneMatch = std::move(ifNoneMatch), reply] {
    std::optional<std::string> text;
    try {
      text = themedText_(seed, folded);
    } catch (const LyricError& e) {
      reply(net::Response(), e.error());
      return;
    } catch (const std::exception& e) {
      // Anything else composing raises (memory, above all) costs this card only.
      reply(net::Response(), base::Error::New(e.what()));
      return;
    }
    if (!text) {
      net::Response response;
      net::NotFound(response);
      reply(std::move(response), {});
      return;
    }
    std::string png = render_(seed, *text);
    if (png.empty()) {
      reply(net::Response(), base::Error::New(kCannotRender));
      return;
    }
    ++rendered_;
    reply(CardResponse(*card::MakeCard(std::move(png)), ifNoneMatch), {});
  };
  // No drop callback is given: this job has no entry in waiting_ for dropIfAbandoned to inspect.
  if (pool_.TryPost(std::move(work))) return;
  ++refused_;
  net::Response response;
  response.status = 503;
  response.SetHeader("Retry-After", kCardRetryAfter);
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = "Too many cards are being drawn; try again shortly.\n";
  reply(std::move(response), {});
}

// Erasing the entry under the lock hands each waiter to a single taker, so it is answered once,
// and lets the next request for the seed open a new list and post again.
std::vector<CardHandler::Waiter> CardHandler::takeWaiters(int64_t seed) {
  base::MutexLock lock(&mutex_);
  auto it = waiting_.find(seed);
  if (it == waiting_.end()) return {};
  std::vector<Waiter> waiters = std::move(it->second);
  waiting_.erase(it);
  return waiters;
}

bool CardHandler::dropIfAbandoned(int64_t seed) {
  std::vector<Waiter> gone;
  {
    base::MutexLock lock(&mutex_);
    auto it = waiting_.find(seed);
    // With no entry nobody is owed an answer, so the render counts as dropped, but `abandoned_` is
    // not raised.
    if (it == waiting_.end()) return true;
    for (const Waiter& w : it->second) {
      // A null flag counts as a client still present, so one such waiter keeps the render.
      if (!w.gone || !w.gone->load()) return false;
    }
    gone = std::move(it->second);
    // Removed in the same locked section as the check, so no new request can join a list already
    // judged abandoned.
    waiting_.erase(it);
  }
  // Counts the render once, however many waiters it had.
  ++abandoned_;
  // Nobody reads these answers; the replies are still owed, to let go of
  // what each holds.
  for (Waiter& w : gone) {
    w.reply(net::Response(),
            base::Error::New(base::Error::Kind::kCancelled, "the client left before its card"));
  }
  return true;
}

void CardHandler::render(int64_t seed) {
  // The last check for departed clients; past this point the card is drawn even if they all leave.
  if (dropIfAbandoned(seed)) return;
  std::shared_ptr<const card::Card> card;
  base::Error failure;
  std::string png;
  try {
    png = render_(seed, lyricText_(seed));
  } catch (const LyricError& e) {
    failure = e.error();
  } catch (const std::exception& e) {
    failure = base::Error::New(e.what());
  }
  // An exception also leaves `png` empty, so `failure` is tested first to keep the original error.
  if (!failure && png.empty()) failure = base::Error::New(kCannotRender);
  if (!failure) {
    card = card::MakeCard(std::move(png));
    ++rendered_;
    // Cached before the waiters are taken: a request arriving in between
    // finds the card instead of starting a second render.
    cache_.Put(seed, card);
  }
  // Runs after a failure as well: the list is emptied and nothing was cached, so the next request
  // tries again.
  for (Waiter& w : takeWaiters(seed)) {
    if (failure) {
      w.reply(net::Response(), failure);
    } else {
      w.reply(CardResponse(*card, w.ifNoneMatch), {});
    }
  }
}

// Each counter is read separately, so the figures may be from slightly different moments while
// requests are running.
CardHandler::Stats CardHandler::stats() const {
  return Stats{rendered_.load(), cached_.load(), refused_.load(), abandoned_.load(),
               cache_.stats()};
}

}  // namespace kelo
