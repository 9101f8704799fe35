-- Counts, per wrk run, the responses whose status is 200 and whose body has the expected
-- length, so that cut responses are told apart from the read error wrk reports for every
-- response that a server ends by closing the connection.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  good = 0
  bad = 0
  want = tonumber(args[1])
end

function response(status, headers, body)
  if status == 200 and #body == want then
    good = good + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do
    g = g + t:get("good")
    b = b + t:get("bad")
  end
  io.write(string.format("VERIFY good=%d bad=%d\n", g, b))
end
