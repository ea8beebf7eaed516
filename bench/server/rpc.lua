-- wrk script: POSTs one JSON-RPC request (the body comes from ORV5_BENCH_BODY) to
-- /ORVConfig over keep-alive connections and prints one machine-readable summary line.
wrk.method = "POST"
wrk.path = "/ORVConfig"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("ORV5_BENCH_BODY")

-- With ORV5_BENCH_COUNT_FAILED set, answers that carry a JSON-RPC error are counted (wrk
-- counts them as answered): a durable insert that failed wrote no row.
local threads = {}
function setup(thread)
  table.insert(threads, thread)
end
failed = 0
if os.getenv("ORV5_BENCH_COUNT_FAILED") then
  response = function(status, headers, body)
    if string.find(body, '"error"', 1, true) then failed = failed + 1 end
  end
end

function count_failed()
  local n = 0
  for _, t in ipairs(threads) do n = n + (t:get("failed") or 0) end
  return n
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d p50_us=%d p99_us=%d failed=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99), count_failed()))
end
