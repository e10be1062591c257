-- wrk script for bench/reload: asks /rlg?r=N with a new seed each time and
-- tells every answer apart by the archive it came from, the "MaxId" member
-- of the lyric. done() prints one line per maximum seen ("maxid N COUNT")
-- and one of answers that were not a lyric ("bad COUNT", with the first
-- such status and body start).
local counter = 0
local threads = {}
local head, tail
counts = {}
bad = 0
firstBad = ""

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() * 1000 + (id or 0))
  local marker = "\0seed\0"
  local formatted = wrk.format("GET", "/rlg?r=" .. marker)
  local at = formatted:find(marker, 1, true)
  head = formatted:sub(1, at - 1)
  tail = formatted:sub(at + #marker)
end

function request()
  return head .. math.random(0, 2147483647) .. tail
end

function response(status, headers, body)
  local maxId = status == 200 and body:match('"MaxId":(%d+)')
  if maxId then
    counts[maxId] = (counts[maxId] or 0) + 1
  else
    bad = bad + 1
    if firstBad == "" then firstBad = status .. " " .. body:sub(1, 80) end
  end
end

function done(summary, latency, requests)
  local total, badTotal, first = {}, 0, ""
  for _, t in ipairs(threads) do
    for id, n in pairs(t:get("counts")) do total[id] = (total[id] or 0) + n end
    badTotal = badTotal + t:get("bad")
    if first == "" then first = t:get("firstBad") end
  end
  for id, n in pairs(total) do io.write(string.format("maxid %s %d\n", id, n)) end
  io.write(string.format("bad %d %s\n", badTotal, first))
end
