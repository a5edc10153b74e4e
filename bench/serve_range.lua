-- wrk script: every request asks for a random 1 MiB range of the file, as a seeking player
-- does. The file's size comes from OVENNA_BENCH_FILE_SIZE.
local size = tonumber(os.getenv("OVENNA_BENCH_FILE_SIZE"))
local span = 1048576
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

function init(args)
  math.randomseed(os.time() + (seed or 0) * 7919)
end

function request()
  local first = math.random(0, size - span)
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. first .. "-" .. (first + span - 1) })
end
