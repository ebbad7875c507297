-- SPDX-License-Identifier: MIT
-- The drive key's back-off over hours, which lighttpd cannot be made to
-- wait for, on key_standin.lua's clocks. The right key is taken at once
-- whatever came before it (typos, a crowd, a neighbour in the same /64 or
-- on the link, a foreign page). Each wait is the rule's own, and holds
-- wrong keys only: nothing for the first two wrong keys in a row, then
-- 1 s, doubling, at most 300 s, exact to the millisecond at any uptime; an
-- hour without a try starts an address afresh; 1000 addresses are kept,
-- the rest counted as one; waits on uptime, whatever the real clock does,
-- and on through one unreadable /proc/uptime; the log says a wait once,
-- and takes a bounded number of lines.
-- usage: lua5.4 tests/key_rules.lua dist/drive-key.lua
local S = dofile((arg[0]:gsub("[^/]*$", "")) .. "key_standin.lua")
local KEY, clock, tick, request, check, logged = S.KEY, S.clock, S.tick, S.request, S.check, S.logged

-- The rule, written out: the wait the n-th wrong key in a row starts.
local function wait_after(n)
	if n < 3 then return nil end
	return math.min(300, 2 ^ (n - 3))
end
local function secs(n)
	return n and string.format("%d", n)
end

-- Uptimes of a machine just started, in the kernel's 10 ms steps (first
-- of all, the uptime never yet further on): a 1 s wait is told as 1 s,
-- however the seconds add clock.up in floating point. An address is used again
-- 10 s later, its wait long over: the right key starts it afresh.
local STARTS = { 100, 1000, 10000 }
do
	for _, from in ipairs(STARTS) do
		local told, other = 0, {}
		for i = 0, 9999 do
			clock.up = from + i / 100
			local addr = string.format("10.27.%d.%d", i % 1000 // 256, i % 1000 % 256)
			request(addr, "key=" .. KEY)
			for _ = 1, 3 do request(addr, "key=wrong") end
			local _, retry = request(addr, "key=wrong")
			if retry == "1" then told = told + 1 elseif #other < 3 then other[#other + 1] = string.format("%.2f: %s", clock.up, tostring(retry)) end
		end
		check(string.format("10,000 uptimes from %d s in 10 ms steps: a 1 s wait told as 1 s (%s)", from, table.concat(other, ", ")), told, 10000)
	end
	clock.up = 20000
end

-- Wrong keys one after another, each sent as soon as the last wait is
-- over; half way through each wait another wrong key is refused (429),
-- told what is left of the wait.
do
	local addr = "10.9.0.1"
	for n = 1, 14 do
		local status, retry = request(addr, "key=wrong")
		local want = wait_after(n)
		check(string.format("wrong key %d: 403", n), status, 403)
		check(string.format("wrong key %d: Retry-After", n), retry, secs(want))
		if want then
			tick(want / 2)
			local s, r = request(addr, "key=wrong")
			check(string.format("a wrong key half way through wait %d: 429", n), s, 429)
			check(string.format("a wrong key half way through wait %d: Retry-After", n), r, secs(math.ceil(want / 2)))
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

-- Whatever came first, the right key is taken at once: each row does its
-- worst, then the owner's right key, sent that very moment, gets 204.
local function wrong_from(addrs, n)
	for _ = 1, n do
		for _, a in ipairs(addrs) do request(a, "key=wrong") end
	end
end
local function many(fmt, count)
	local t = {}
	for i = 0, count - 1 do t[#t + 1] = string.format(fmt, i // 256, i % 256) end
	return t
end
local ATTACKS = {
	{ "three typos from the owner's own address", "10.20.0.1", function() wrong_from({ "10.20.0.1" }, 3) end },
	{ "fourteen typos, the wait at its cap", "10.20.0.2", function() wrong_from({ "10.20.0.2" }, 14) end },
	{ "wrong keys sent all through the wait", "10.20.0.3", function() wrong_from({ "10.20.0.3" }, 50) end },
	{ "one wrong key from each of 1,000 addresses, then three from newcomers", "10.21.9.9", function()
		wrong_from(many("10.22.%d.%d", 1000), 1)
		wrong_from({ "10.23.0.1", "10.23.0.2", "10.23.0.3", "10.23.0.4" }, 1)
	end },
	{ "the table full, the owner a newcomer", "10.24.0.1", function()
		wrong_from(many("10.25.%d.%d", 1200), 3)
	end },
	{ "a neighbour in the owner's /64, with its wait at the cap", "2001:db8:5:6::owner", function()
		wrong_from({ "2001:db8:5:6::bad" }, 14)
	end },
	{ "a neighbour on the link (fe80::/64)", "fe80::1c2:3ff:fe44:5566%wlan0", function()
		wrong_from({ "fe80::dead:beef:1:2%wlan0" }, 20)
	end },
	{ "a thousand addresses of the owner's /64", "2001:db8:7:8::1", function()
		wrong_from(many("2001:db8:7:8::%x:%x", 1000), 1)
	end },
	{ "a foreign page's posts from the owner's address", "10.26.0.1", function()
		for _ = 1, 100 do request("10.26.0.1", "key=wrong", nil, { origin = "http://evil.example" }) end
	end },
}
do
	for _, row in ipairs(ATTACKS) do
		tick(7200)
		local what, owner, attack = row[1], row[2], row[3]
		-- A neighbour's address stands for the owner's where the rows name one.
		owner = owner:gsub("::owner$", "::1")
		attack()
		local status, retry, h = request(owner, "key=" .. KEY)
		check(what .. ": the right key at once, 204", status, 204)
		check(what .. ": no Retry-After on it", retry, nil)
		check(what .. ": a cookie", h["Set-Cookie"] ~= nil, true)
	end
end

-- /proc/uptime unreadable for one request (the web server out of
-- descriptors): the waits go on, neither frozen nor forgotten.
do
	tick(7200)
	local addr = "10.28.0.1"
	for _ = 1, 3 do request(addr, "key=wrong") end
	clock.proc_gone = true
	local s, retry = request(addr, "key=wrong")
	check("/proc/uptime unreadable: the wait still holds", s, 429)
	check("/proc/uptime unreadable: what is left of it", retry, "1")
	check("/proc/uptime read once more", clock.proc_gone, false)
	tick(1)
	s, retry = request(addr, "key=wrong")
	check("after it, the wait over: 403", s, 403)
	check("after it, the next wait: 2 s", retry, "2")
	tick(1)
	check("half way through that wait: 429", (request(addr, "key=wrong")), 429)
	tick(1)
	s, retry = request(addr, "key=wrong")
	check("that wait over too (the clock did not freeze): 403", s, 403)
	check("and the next: 4 s", retry, "4")
	-- Unreadable while the real clock is stepped back a day: no going back.
	clock.proc_gone, clock.now = true, clock.now - 86400
	check("unreadable, the real clock back a day: still waiting", (request(addr, "key=wrong")), 429)
	clock.now = clock.now + 86400
	tick(4)
	check("readable again, the wait over", (request(addr, "key=wrong")), 403)
	tick(3600)
	check("an hour on: forgotten", select(2, request(addr, "key=wrong")), nil)
end

-- 1000 addresses waiting, then 1200 more each with a wrong key: none of
-- the 1000 is forgotten to make room, every one still waits for its wrong
-- keys; the 1200 are counted as one, which waits as one; and the right
-- key is taken from every one of them.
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
	local waiting = 0
	for i = 0, 999 do
		if request(string.format("10.1.%d.%d", i // 256, i % 256), "key=wrong") == 429 then waiting = waiting + 1 end
	end
	check("after the 1200, every one of the 1000 still waits", waiting, 1000)
	check("the 1200: the first two wrong keys cost nothing", crowd[2][2], nil)
	check("the 1200: the third starts their one wait", crowd[3][2], "1")
	check("the 1200: the fourth was refused, waiting", crowd[4][1], 429)
	check("a 1201st with a wrong key waits with them", (request("10.3.0.1", "key=wrong")), 429)
	check("a 1202nd with the right key: 204", (request("10.3.0.9", "key=" .. KEY)), 204)
	-- Their wait over: one wrong key of theirs doubles the wait of all.
	tick(2)
	check("the crowd's wait over, a wrong key: 403", (request("10.3.0.2", "key=wrong")), 403)
	check("it starts the next wait for all of them", (request("10.3.0.3", "key=wrong")), 429)
	local taken = 0
	for i = 0, 999 do
		if request(string.format("10.1.%d.%d", i // 256, i % 256), "key=" .. KEY) == 204 then taken = taken + 1 end
	end
	check("the right key from each of the 1000, waiting: 204 for all", taken, 1000)
	check("each of them afresh: the table has room again", backoff().count, 0)
	-- An hour on, the crowd is forgotten too.
	tick(3601)
	request("10.4.0.2", "key=wrong")
	check("an hour later a new address counts as its own", backoff().count, 1)
end

-- The log's budget: a flood of wrong keys from as many addresses as it
-- likes takes 100 lines at once and one each 100 ms after; the next line
-- says how many were left out.
do
	tick(7200)
	local before = #logged
	for i = 0, 599 do request(string.format("10.29.%d.%d", i // 256, i % 256), "key=wrong") end
	check("600 wrong keys from 600 addresses at once: 100 lines", #logged - before, 100)
	tick(0.1)
	request("10.29.9.9", "key=wrong")
	check("100 ms later: one more", #logged - before, 101)
	check("it says what was left out", logged[#logged]:match("%(and (%d+) lines of wrong keys left out%)$"), "500")
	-- A minute of it, 100 a second: 100 + 600 lines.
	before = #logged
	for second = 1, 60 do
		for i = 0, 99 do request(string.format("10.30.%d.%d", second, i), "key=wrong") end
		tick(1)
	end
	check("a minute of 100 wrong keys a second: at most 100 + 600 lines", #logged - before <= 700, true)
end

-- The real clock stepped while an address waits: its wait is as long as it
-- was (on uptime); the token's issue time is the real clock's.
local STEPS = { { "back a day", -86400 }, { "ahead a day", 86400 }, { "back an hour", -3600 } }
do
	for i, row in ipairs(STEPS) do
		tick(7200)
		local addr = string.format("10.6.0.%d", i)
		for _ = 1, 3 do request(addr, "key=wrong") end
		tick(1)
		request(addr, "key=wrong")  -- the fourth: 2 s
		clock.now = clock.now + row[2]
		local s, retry = request(addr, "key=wrong")
		check(string.format("clock %s: still waiting", row[1]), s, 429)
		check(string.format("clock %s: Retry-After as before", row[1]), retry, "2")
		clock.up = clock.up + 2
		local s1, retry1 = request(addr, "key=wrong")
		check(string.format("clock %s: the wait over on uptime: 403", row[1]), s1, 403)
		check(string.format("clock %s: the next wait 4 s", row[1]), retry1, "4")
		local s2, _, h = request(addr, "key=" .. KEY)
		check(string.format("clock %s: the right key: 204", row[1]), s2, 204)
		check(string.format("clock %s: the token dated by the real clock", row[1]),
			h["Set-Cookie"]:match("=(%d+)%."), string.format("%d", math.floor(clock.now)))
		clock.now = clock.now - row[2]
	end
end

-- The log: the wrong key that starts a wait is said; the wrong keys
-- refused during it are not, each, but counted in the next line, whether
-- a wrong key's or the right key's.
local DURING = { 0, 1, 50, 1000 }
do
	for i, n in ipairs(DURING) do
		tick(7200)
		local addr = string.format("10.7.0.%d", i)
		for _ = 1, 3 do request(addr, "key=wrong") end
		local before = #logged
		for _ = 1, n do request(addr, "key=wrong") end
		check(string.format("%d tries during a wait: no line for them", n), #logged, before)
		tick(1)
		request(addr, "key=wrong")
		check(string.format("%d tries during a wait: one line after it", n), #logged, before + 1)
		local said = logged[#logged]:match("; (%d+) more refused while it waited%)$")
		check(string.format("%d tries during a wait: the line counts them", n), said, n > 0 and tostring(n) or nil)
		for _ = 1, n do request(addr, "key=wrong") end
		check(string.format("%d tries during the next wait, then the right key: 204", n), (request(addr, "key=" .. KEY)), 204)
		check(string.format("%d tries during the next wait: the right key's line counts them", n),
			logged[#logged]:match("taken: a cookie for 30 days; (%d+) more refused while it waited$"), n > 0 and tostring(n) or nil)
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

S.finish()
