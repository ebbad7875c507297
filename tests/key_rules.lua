-- SPDX-License-Identifier: MIT
-- The drive key's back-off over hours, which lighttpd cannot be made to
-- wait for: the shipped check and its back-off, unmodified, run as
-- mod_magnet runs it (one chunk, a fresh environment per request over one
-- lasting _G) against a stand-in of the lighty table and of /proc/uptime,
-- whose clocks the cases set apart. Each wait is the rule's own: nothing
-- for the first two wrong keys in a row, then 1 s, doubling, at most
-- 300 s; an hour without a try starts an address afresh; 1000 addresses
-- are kept, none forgotten to make room, the rest counted as one; an IPv6
-- address counts by its /64; waits on uptime, whatever the real clock
-- does; the log says a wait once. And the cookie's Secure over https, and
-- which of several cookies of its name counts.
-- usage: lua5.4 tests/key_rules.lua dist/drive-key.lua
local script_path = assert(arg[1], "usage: key_rules.lua drive-key.lua")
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
local now = 1800000000.0
local up = 5000.0
local function tick(s)
	now, up = now + s, up + s
end
local real_open = io.open
io.open = function(path, ...)
	if path == "/proc/uptime" then
		return { read = function() return up end, close = function() end }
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
		req_header = { Host = "board", ["Content-Type"] = "application/x-www-form-urlencoded",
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
			hrtime = function() return math.floor(now), math.floor((now % 1) * 1e9) end,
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

-- The rule, written out: the wait the n-th wrong key in a row starts.
local function wait_after(n)
	if n < 3 then return nil end
	return math.min(300, 2 ^ (n - 3))
end

-- Wrong keys one after another, each sent as soon as the last wait is over.
do
	local addr = "10.9.0.1"
	for n = 1, 14 do
		local status, retry = request(addr, "key=wrong")
		local want = wait_after(n)
		check(string.format("wrong key %d: 403", n), status, 403)
		check(string.format("wrong key %d: Retry-After", n), retry, want and string.format("%d", want))
		if want then
			tick(want / 2)
			local s, r = request(addr, "key=" .. KEY)
			check(string.format("the right key half way through wait %d: 429", n), s, 429)
			check(string.format("the right key half way through wait %d: Retry-After", n), r, string.format("%d", math.ceil(want / 2)))
			tick(want / 2)
		end
	end
	check("the cap: five minutes", wait_after(14), 300)
	-- Quiet for an hour after its last wait: afresh.
	tick(3600)
	local status, retry = request(addr, "key=wrong")
	check("an hour later: a wrong key costs nothing again", retry, nil)
	check("an hour later: 403", status, 403)
	-- The right key starts it afresh too.
	request(addr, "key=wrong")
	check("the right key after two wrong ones: 204", (request(addr, "key=" .. KEY)), 204)
	check("after the right key: a wrong one costs nothing", select(2, request(addr, "key=wrong")), nil)
	check("after the right key: the next costs nothing either", select(2, request(addr, "key=wrong")), nil)
end

-- 1000 addresses waiting, then 1200 more each with a wrong key: none of
-- the 1000 is forgotten to make room, every one still waits; the 1200 are
-- counted as one, which waits as one, the 1000 unaffected by it.
do
	tick(7200)
	local backoff = function() return _G.leaf_rover_key_backoff.tries end
	for i = 0, 999 do
		local addr = string.format("10.1.%d.%d", i // 256, i % 256)
		for _ = 1, 3 do request(addr, "key=wrong") end
	end
	check("1000 addresses kept", backoff().count, 1000)
	local crowd = {}
	for i = 0, 1199 do
		crowd[#crowd + 1] = { request(string.format("10.2.%d.%d", i // 256, i % 256), "key=wrong") }
	end
	check("1200 more: still 1000 kept", backoff().count, 1000)
	local locked = 0
	for i = 0, 999 do
		if request(string.format("10.1.%d.%d", i // 256, i % 256), "key=" .. KEY) == 429 then locked = locked + 1 end
	end
	check("after the 1200, every one of the 1000 still waits", locked, 1000)
	check("the 1200: the first two wrong keys cost nothing", crowd[2][2], nil)
	check("the 1200: the third starts their one wait", crowd[3][2], "1")
	check("the 1200: the fourth was refused, waiting", crowd[4][1], 429)
	check("a 1201st with the right key waits with them", (request("10.3.0.1", "key=" .. KEY)), 429)
	-- Their wait over: one wrong key of theirs doubles the wait of all.
	tick(2)
	check("the crowd's wait over, a wrong key: 403", (request("10.3.0.2", "key=wrong")), 403)
	check("it starts the next wait for all of them", (request("10.3.0.3", "key=" .. KEY)), 429)
	-- An hour on, the 1000 make room: new addresses are their own again.
	tick(3601)
	check("an hour later the right key from a new address: 204", (request("10.4.0.1", "key=" .. KEY)), 204)
	request("10.4.0.2", "key=wrong")
	check("an hour later a new address counts as its own", backoff().count, 1)
end

-- IPv6: one /64 is one address; IPv4 mapped into IPv6 is the IPv4 address.
-- Each row: addresses that count as one, and the /64 the log names.
local SAME = {
	{ { "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:2:abcd:ef01:2345:6789" }, "2001:db8:1:2::/64" },
	{ { "fe80::1", "fe80::2:3", "fe80::ffff:ffff:ffff:ffff" }, "fe80:0:0:0::/64" },
	{ { "2001:db8::", "2001:db8:0:0:1::", "2001:0db8:0000:0000::7" }, "2001:db8:0:0::/64" },
	{ { "::ffff:10.5.0.1", "10.5.0.1", "::ffff:10.5.0.1" }, "10.5.0.1" },
}
do
	tick(7200)
	for _, row in ipairs(SAME) do
		local from, named = row[1], row[2]
		request(from[1], "key=wrong")
		request(from[2], "key=wrong")
		local _, retry = request(from[3], "key=wrong")
		check(string.format("%s, %s, %s: one address (the third wrong key waits)", from[1], from[2], from[3]), retry, "1")
		check(string.format("the log names %s", named), logged[#logged]:match("from (%S+) ") , named)
	end
	check("another /64 beside: not waiting", select(2, request("2001:db8:1:3::1", "key=wrong")), nil)
	check("another IPv4 address beside: not waiting", select(2, request("10.5.0.2", "key=wrong")), nil)
end

-- The real clock stepped while an address waits: its wait is as long as it
-- was (on uptime); the token's issue time is the real clock's.
local STEPS = { { "back a day", -86400 }, { "ahead a day", 86400 }, { "back an hour", -3600 } }
do
	for i, row in ipairs(STEPS) do
		tick(7200)
		local addr = string.format("10.6.0.%d", i)
		for _ = 1, 3 do request(addr, "key=wrong") end
		request(addr, "key=" .. KEY)
		tick(1)
		request(addr, "key=wrong")  -- the fourth: 2 s
		now = now + row[2]
		local s, retry = request(addr, "key=" .. KEY)
		check(string.format("clock %s: still waiting", row[1]), s, 429)
		check(string.format("clock %s: Retry-After as before", row[1]), retry, "2")
		up = up + 2
		local s2, _, h = request(addr, "key=" .. KEY)
		check(string.format("clock %s: the wait over on uptime, the right key: 204", row[1]), s2, 204)
		check(string.format("clock %s: the token dated by the real clock", row[1]),
			h["Set-Cookie"]:match("=(%d+)%."), string.format("%d", math.floor(now)))
		now = now - row[2]
	end
end

-- The log: the wrong key that starts a wait is said; the tries refused
-- during it are not, each, but counted in the next line.
local DURING = { 0, 1, 50, 1000 }
do
	for i, n in ipairs(DURING) do
		tick(7200)
		local addr = string.format("10.7.0.%d", i)
		for _ = 1, 3 do request(addr, "key=wrong") end
		local before = #logged
		for _ = 1, n do request(addr, "key=" .. KEY) end
		check(string.format("%d tries during a wait: no line for them", n), #logged, before)
		tick(1)
		request(addr, "key=wrong")
		check(string.format("%d tries during a wait: one line after it", n), #logged, before + 1)
		local said = logged[#logged]:match("; (%d+) more refused while it waited%)$")
		check(string.format("%d tries during a wait: the line counts them", n), said, n > 0 and tostring(n) or nil)
	end
	-- A foreign page's posts count against nobody, and are said once a second.
	tick(7200)
	local before = #logged
	for _ = 1, 100 do request("10.8.0.1", "key=" .. KEY, nil, { origin = "http://evil.example" }) end
	check("100 posts of a foreign page within a second: one line", #logged, before + 1)
	tick(1)
	request("10.8.0.1", "key=" .. KEY, nil, { origin = "http://evil.example" })
	check("the next second's line: the 99 left out", logged[#logged]:match("%(and (%d+) such lines left out%)$"), "99")
	check("none of them counted against the address", (request("10.8.0.1", "key=" .. KEY)), 204)
end

-- Which cookie counts: any of its name that holds a valid token, wherever
-- it stands among others, junk of the same name before or after.
do
	tick(7200)
	local _, _, h = request("10.9.9.1", "key=" .. KEY)
	local good = h["Set-Cookie"]:match("^leaf_rover_drive=([^;]*)")
	local COOKIES = {
		{ "the real one alone", "leaf_rover_drive=" .. good, 204 },
		{ "junk before the real one", "leaf_rover_drive=1.AB; leaf_rover_drive=" .. good, 204 },
		{ "junk after the real one", "leaf_rover_drive=" .. good .. "; leaf_rover_drive=1.AB", 204 },
		{ "junk on both sides, other cookies between", "leaf_rover_drive=x; a=b; leaf_rover_drive=" .. good .. ";leaf_rover_drive=", 204 },
		{ "forty junk ones first", string.rep("leaf_rover_drive=2.CD; ", 40) .. "leaf_rover_drive=" .. good, 204 },
		{ "only junk", "leaf_rover_drive=1.AB; leaf_rover_drive=2.CD", 403 },
		{ "the real token under another name", "leaf_rover_drivex=" .. good .. "; xleaf_rover_drive=" .. good, 403 },
		{ "the real token cut short", "leaf_rover_drive=" .. good:sub(1, -2), 403 },
		{ "none", nil, 403 },
	}
	for _, row in ipairs(COOKIES) do
		check("GET /drive, " .. row[1], (request("10.9.9.2", "", nil, { method = "GET", cookie = row[2] })), row[3])
	end
end

-- The cookie is Secure when the request came over https, and only then.
do
	tick(7200)
	local _, _, over_https = request("10.3.0.1", "key=" .. KEY, "https")
	check("over https: the cookie is Secure", over_https["Set-Cookie"]:match("; Secure$"), "; Secure")
	local _, _, over_http = request("10.3.0.1", "key=" .. KEY, "http")
	check("over http: not Secure", over_http["Set-Cookie"]:find("Secure", 1, true), nil)
	check("over http: the attributes", over_http["Set-Cookie"]:match("; .*$"),
		"; Max-Age=2592000; Path=/; HttpOnly; SameSite=Strict")
end

-- Nothing of the key in anything logged.
do
	local leaked = false
	for _, line in ipairs(logged) do
		if line:find(KEY, 1, true) or line:find(KEY:gsub("%-", ""), 1, true) then leaked = true end
	end
	check("the log lines hold no key", leaked, false)
end

io.open = real_open
os.execute("rm -rf " .. root)
say(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
