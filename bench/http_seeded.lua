-- wrk script for the benchmarks: every request asks for a new seed, so each
-- one composes its lyric (or renders its card). KELO_BENCH_PREFIX is the path
-- before the seed ("/rlg?r=", "/?r=" or "/card/"), KELO_BENCH_SUFFIX what
-- follows it (".png" for a card). KELO_BENCH_GZIP=1 sends
-- "Accept-Encoding: gzip" with every request, as browsers do.
--
-- KELO_BENCH_RETRY=1 makes a client refused with 503 wait as Retry-After asks
-- before its next request, as a well-behaved unfurler does; only the card
-- route refuses. It is off by default because it is dear for the client:
-- wrk hands every answer's headers to the script once a response function
-- exists, and sends every request through a timer once a delay function
-- exists, even a delay of 0. On two cores shared with the service that cost
-- the client about a fifth of nginx's rate.
local prefix = os.getenv("KELO_BENCH_PREFIX") or "/rlg?r="
local suffix = os.getenv("KELO_BENCH_SUFFIX") or ""
local honourRetry = os.getenv("KELO_BENCH_RETRY") == "1"
local counter = 0
-- The request's bytes before and after the seed, as wrk.format writes them.
local head, tail

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
  if os.getenv("KELO_BENCH_GZIP") == "1" then wrk.headers["Accept-Encoding"] = "gzip" end
  local marker = "\0seed\0"
  local formatted = wrk.format("GET", prefix .. marker .. suffix)
  local at = formatted:find(marker, 1, true)
  head = formatted:sub(1, at - 1)
  tail = formatted:sub(at + #marker)
end

function request()
  return head .. math.random(0, 2147483647) .. tail
end

if honourRetry then
  local wait = 0

  -- wrk calls these per thread, not per connection: the wait after a 503
  -- holds the next request of whichever connection of this thread sends next.
  function response(status, headers, body)
    if status == 503 then
      wait = (tonumber(headers["Retry-After"]) or 1) * 1000
    end
  end

  function delay()
    local d = wait
    wait = 0
    return d
  end
end
