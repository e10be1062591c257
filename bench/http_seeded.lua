-- wrk script for the benchmarks: every request asks for a new seed, so each
-- one composes its lyric (or renders its card). KELO_BENCH_PREFIX is the path
-- before the seed ("/rlg?r=", "/?r=" or "/card/"), KELO_BENCH_SUFFIX what
-- follows it (".png" for a card). A client refused with 503 waits as
-- Retry-After asks before its next request, as a well-behaved unfurler does;
-- KELO_CARD_IGNORE_RETRY=1 makes it ask again at once instead.
local prefix = os.getenv("KELO_BENCH_PREFIX") or "/rlg?r="
local suffix = os.getenv("KELO_BENCH_SUFFIX") or ""
local ignoreRetry = os.getenv("KELO_CARD_IGNORE_RETRY") == "1"
local counter = 0
local wait = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
end

function request()
  return wrk.format("GET", prefix .. math.random(0, 2147483647) .. suffix)
end

-- wrk calls these per thread, not per connection: the wait after a 503 holds
-- the next request of whichever connection of this thread sends next.
function response(status, headers, body)
  if status == 503 and not ignoreRetry then
    wait = (tonumber(headers["Retry-After"]) or 1) * 1000
  end
end

function delay()
  local d = wait
  wait = 0
  return d
end
