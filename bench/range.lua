-- wrk script: every request asks for a random 64 KiB slice of the file,
-- "Range: bytes=a-(a+65535)". The file size comes from BENCH_BIG_SIZE.
local size = tonumber(os.getenv("BENCH_BIG_SIZE") or "1073741824")
local span = 65536

math.randomseed(20261215)

request = function()
  local a = math.random(0, size - span)
  return wrk.format(nil, nil, { ["Range"] = string.format("bytes=%d-%d", a, a + span - 1) })
end
