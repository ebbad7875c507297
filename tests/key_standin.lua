-- SPDX-License-Identifier: MIT
-- The stand-in the drive key's Lua suites share: the shipped check and its
-- back-off, unmodified, run as mod_magnet runs them (one chunk, a fresh
-- environment per request over one lasting _G) against a stand-in of the
-- lighty table and of /proc/uptime, whose clocks a case sets apart, in a
-- root of its own holding the key. HMAC-SHA256 is stood in for by a
-- digest as long. Returns what a suite uses; finish() reports and exits.
local script_path = assert(arg[1], "usage: lua5.4 " .. arg[0] .. " drive-key.lua")
-- The check's print goes to lighttpd's log: ours is kept apart.
local say = print
local KEY = "abcd-efgh-jkmn-pqrs-tvwx-yz01-2345"

-- A root of its own, holding the key where the check looks for it.
local root = os.tmpname()
os.remove(root)
assert(os.execute("mkdir -p " .. root .. "/etc/leaf-rover " .. root .. "/usr/share/leaf-rover"))
local f = assert(io.open(root .. "/etc/leaf-rover/drive.key", "w"))
f:write(KEY, "\n")
f:close()
local source = assert(io.open(script_path)):read("a")
local chunk = assert(load(source, "@" .. root .. "/usr/share/leaf-rover/drive-key.lua", "t", nil))
-- Its back-off beside it, as installed.
assert(os.execute(string.format("cp %s %s/usr/share/leaf-rover/",
	script_path:gsub("[^/]*$", "key-backoff.lua"), root)))

-- now: the real clock (lighty.c.hrtime); up: seconds since boot, which
-- /proc/uptime gives. Both move together unless a case steps one.
-- proc_gone makes /proc/uptime unreadable for the next request alone.
local clock = { now = 1800000000.0, up = 5000.0, proc_gone = false }
local function tick(s)
	clock.now, clock.up = clock.now + s, clock.up + s
end
-- /proc/uptime as the kernel writes it, seconds to two places.
local real_open = io.open
io.open = function(path, ...)
	if path == "/proc/uptime" then
		if clock.proc_gone then
			clock.proc_gone = false
			return nil, "/proc/uptime: Too many open files", 24
		end
		local text = string.format("%.2f 0.00", clock.up)
		return { read = function(_, how) return how == "n" and tonumber(text:match("^%S+")) or text end, close = function() end }
	end
	return real_open(path, ...)
end
-- A stand-in for HMAC-SHA256: 64 upper-case hex digits that depend on the
-- key and the message (FNV-1a, eight times over), as long as the real one.
local function mac(k, m)
	local out = {}
	for round = 1, 8 do
		local h = 2166136261
		for i = 1, #k + #m do
			local b = i <= #k and k:byte(i) or m:byte(i - #k)
			h = ((h ~ b ~ round) * 16777619) & 0xffffffff
		end
		out[round] = string.format("%08X", h)
	end
	return table.concat(out)
end
local logged = {}
local function request(addr, body, scheme, how)
	how = how or {}
	local resp_header = {}
	local r = {
		req_header = { Host = how.host or "board", ["Content-Type"] = "application/x-www-form-urlencoded",
			Cookie = how.cookie, Origin = how.origin },
		req_attr = { ["request.method"] = how.method or "POST", ["uri.path"] = "/drive", ["request.remote-addr"] = addr,
			["uri.scheme"] = scheme or "http" },
		req_body = { len = #body, collect = true, get = body },
		resp_header = resp_header,
		resp_body = { set = function() end },
	}
	_G.lighty = {
		r = r,
		c = {
			hrtime = function() return math.floor(clock.now), math.floor((clock.now % 1) * 1e9) end,
			hmac = function(_, k, m) return mac(k, m) end,
			secret_eq = function(a, b) return a == b end,
		},
	}
	_G.print = function(line) logged[#logged + 1] = line end
	-- As mod_magnet: plain globals per request, _G lasting.
	local env = setmetatable({}, { __index = _G })
	debug.setupvalue(chunk, 1, env)
	local status = chunk()
	return status, resp_header["Retry-After"], resp_header
end

local passed, failed = 0, 0
local function check(what, got, want)
	if got == want then
		passed = passed + 1
		say("ok   " .. what)
	else
		failed = failed + 1
		say(string.format("FAIL %s: got %s, want %s", what, tostring(got), tostring(want)))
	end
end

-- Nothing of the key in anything logged; the count, and the exit status.
local function finish()
	local leaked = false
	for _, line in ipairs(logged) do
		if line:find(KEY, 1, true) or line:find(KEY:gsub("%-", ""), 1, true) then leaked = true end
	end
	check("the log lines hold no key", leaked, false)
io.open = real_open
	os.execute("rm -rf " .. root)
	say(string.format("%d passed, %d failed", passed, failed))
	os.exit(failed == 0 and 0 or 1)
end

return { KEY = KEY, clock = clock, tick = tick, request = request, check = check, logged = logged, root = root, mac = mac, finish = finish }
