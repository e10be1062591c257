-- wrk script for bench/http: every request asks for a new seed, so each one
-- composes its lyric. KELO_BENCH_PREFIX is the path before the seed
-- ("/rlg?r=" or "/?r=").
local prefix = os.getenv("KELO_BENCH_PREFIX") or "/rlg?r="
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
end

function request()
  return wrk.format("GET", prefix .. math.random(0, 2147483647))
end
