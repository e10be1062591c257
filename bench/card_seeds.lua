-- wrk script for bench/cards: every request asks for the card of a new seed,
-- so none is in the card cache and each one is rendered or refused. A client
-- refused with 503 waits as Retry-After asks before its next request, as a
-- well-behaved unfurler does; KELO_CARD_IGNORE_RETRY=1 makes it ask again at
-- once instead.
local counter = 0
local ignoreRetry = os.getenv("KELO_CARD_IGNORE_RETRY") == "1"
local wait = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
end

function request()
  return wrk.format("GET", "/card/" .. math.random(0, 2147483647) .. ".png")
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
