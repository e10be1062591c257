-- wrk script for themed lyrics: every request names a theme, from a mix of
-- common to rare ones (each held by some line of the benchmark archive), and
-- a new seed. KELO_BENCH_PREFIX is the route with its "?" ("/rlg?" or "/?").
local prefix = os.getenv("KELO_BENCH_PREFIX") or "/rlg?"
-- Percent-encoded: の い あ 君 夜 ア (one character), いの 夜空 明日 君の
-- 今日も (common pairs and words), ぬね ぎぐ ドア 明日の夢 (rarer).
local themes = {
  "%E3%81%AE", "%E3%81%84", "%E3%81%82", "%E5%90%9B", "%E5%A4%9C", "%E3%82%A2",
  "%E3%81%84%E3%81%AE", "%E5%A4%9C%E7%A9%BA", "%E6%98%8E%E6%97%A5",
  "%E5%90%9B%E3%81%AE", "%E4%BB%8A%E6%97%A5%E3%82%82",
  "%E3%81%AC%E3%81%AD", "%E3%81%8E%E3%81%90", "%E3%83%89%E3%82%A2",
  "%E6%98%8E%E6%97%A5%E3%81%AE%E5%A4%A2",
}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
end

function request()
  local theme = themes[math.random(1, #themes)]
  return wrk.format("GET", prefix .. "q=" .. theme .. "&r=" .. math.random(0, 2147483647))
end
