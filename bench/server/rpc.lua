-- wrk script: POSTs one JSON-RPC request (the body comes from ORV5_BENCH_BODY) to
-- /ORVConfig over keep-alive connections and prints one machine-readable summary line.
wrk.method = "POST"
wrk.path = "/ORVConfig"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("ORV5_BENCH_BODY")

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d bytes=%d errors=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.duration, summary.bytes,
    e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
