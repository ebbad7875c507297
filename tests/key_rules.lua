-- The drive key's back-off over hours, which lighttpd cannot be made to
-- wait for: the shipped check, unmodified, run as mod_magnet runs it (one
-- chunk, a fresh environment per request over one lasting _G) against a
-- stand-in of the lighty table whose clock the cases set. Each wait is
-- the rule's own: nothing for the first two wrong keys in a row, then 1 s,
-- doubling, at most 300 s; an hour without a try starts an address afresh;
-- at most 1000 addresses are kept. And the cookie's Secure over https.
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

local now = 1800000000.0
local logged = {}
local function request(addr, body, scheme)
	local resp_header = {}
	local r = {
		req_header = { Host = "board", ["Content-Type"] = "application/x-www-form-urlencoded" },
		req_attr = { ["request.method"] = "POST", ["uri.path"] = "/drive", ["request.remote-addr"] = addr,
			["uri.scheme"] = scheme or "http" },
		req_body = { len = #body, collect = true, get = body },
		resp_header = resp_header,
		resp_body = { set = function() end },
	}
	_G.lighty = {
		r = r,
		c = {
			hrtime = function() return math.floor(now), math.floor((now % 1) * 1e9) end,
			hmac = function(_, k, m) return (k .. m):gsub(".", function(ch) return string.format("%02X", ch:byte()) end) end,
			secret_eq = function(a, b) return a == b end,
			cookie_tokens = function() return {} end,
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
			now = now + want / 2
			local s, r = request(addr, "key=" .. KEY)
			check(string.format("the right key half way through wait %d: 429", n), s, 429)
			check(string.format("the right key half way through wait %d: Retry-After", n), r, string.format("%d", math.ceil(want / 2)))
			now = now + want / 2
		end
	end
	check("the cap: five minutes", wait_after(14), 300)
	-- Quiet for an hour after its last wait: afresh.
	now = now + 3600
	local status, retry = request(addr, "key=wrong")
	check("an hour later: a wrong key costs nothing again", retry, nil)
	check("an hour later: 403", status, 403)
	-- The right key starts it afresh too.
	request(addr, "key=wrong")
	check("the right key after two wrong ones: 204", (request(addr, "key=" .. KEY)), 204)
	check("after the right key: a wrong one costs nothing", select(2, request(addr, "key=wrong")), nil)
	check("after the right key: the next costs nothing either", select(2, request(addr, "key=wrong")), nil)
end

-- 1000 addresses waiting; a 1001st is taken in, the one unseen longest forgotten.
do
	now = now + 7200
	local first = "10.1.0.0"
	for i = 0, 999 do
		local addr = string.format("10.1.%d.%d", i // 256, i % 256)
		for _ = 1, 3 do request(addr, "key=wrong") end
		now = now + 0.001
	end
	check("1000 addresses kept", _G.leaf_rover_key_tries.count, 1000)
	check("the first of them waits", (request(first, "key=" .. KEY)), 429)
	for _ = 1, 3 do request("10.2.0.1", "key=wrong") end
	check("a 1001st address: still 1000 kept", _G.leaf_rover_key_tries.count, 1000)
	check("a 1001st address waits", (request("10.2.0.1", "key=" .. KEY)), 429)
	check("the one unseen longest (the first) is forgotten and may try", (request(first, "key=" .. KEY)), 204)
	check("the second still waits", (request("10.1.0.1", "key=" .. KEY)), 429)
end

-- The cookie is Secure when the request came over https, and only then.
do
	now = now + 7200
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

os.execute("rm -rf " .. root)
say(string.format("%d passed, %d failed", passed, failed))
os.exit(failed == 0 and 0 or 1)
