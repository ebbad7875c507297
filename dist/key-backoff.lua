-- SPDX-License-Identifier: MIT
-- The drive key's back-off (drive-key.lua loads it once per web server
-- process): wrong keys from one client address, an IPv6 address counted by
-- its /64, which one client may fill at will. From the WAIT_FROM-th wrong
-- key in a row on, each one makes the address wait before its next try,
-- FIRST_WAIT seconds, doubling with each further wrong key up to
-- LONGEST_WAIT. A right key, or FORGET_AFTER seconds without a try, starts
-- it afresh. MOST_ADDRESSES are remembered, and none is forgotten sooner
-- to make room for another: past that, every new address shares one more,
-- the crowd, which waits as one.
local WAIT_FROM = 3
local FIRST_WAIT = 1
local LONGEST_WAIT = 300
local FORGET_AFTER = 3600
local MOST_ADDRESSES = 1000
local CROWD = "(every address past the first 1000)"

local M = {}

-- An IPv6 address as its first four groups written out (its /64); an
-- IPv4 one, mapped into IPv6 or not, as it is.
function M.address(addr)
	local v4 = addr:match("^::ffff:(%d+%.%d+%.%d+%.%d+)$")
	if v4 or not addr:find(":", 1, true) then
		return v4 or addr
	end
	local a = addr:lower():gsub("%%.*$", "")
	local head, tail = a:match("^(.-)::(.*)$")
	local groups, after = {}, {}
	for g in (head or a):gmatch("[^:]+") do groups[#groups + 1] = g end
	for g in (tail or ""):gmatch("[^:]+") do after[#after + 1] = g end
	while #groups < 8 - #after do groups[#groups + 1] = "0" end
	for i = 1, 4 do
		groups[i] = string.format("%x", tonumber(groups[i], 16) or 0)
	end
	return table.concat(groups, ":", 1, 4) .. "::/64"
end

-- Seconds since boot, what the waits are measured on: a clock stepped by
-- NTP or by hand (a board without a battery-backed clock is set at every
-- boot) moves the real time, never this. Should /proc be out of reach,
-- the real clock, held from going back.
function M.uptime(hrtime)
	local f = io.open("/proc/uptime", "r")
	local up = f and f:read("n")
	if f then
		f:close()
	end
	if up == nil then
		local s, ns = hrtime()
		up = s + ns / 1e9
	end
	M.last_uptime = math.max(up, M.last_uptime or 0)
	return M.last_uptime
end

-- Kept for the life of the process: this module is loaded once.
local tries = { count = 0, by = {} }
M.tries = tries

local function forget(who)
	if tries.by[who] then
		tries.by[who] = nil
		if who ~= CROWD then
			tries.count = tries.count - 1
		end
	end
end

local function tries_of(who, now)
	local e = tries.by[who]
	if e and now - e.last >= FORGET_AFTER then
		forget(who)
		e = nil
	end
	return e
end

-- Only addresses quiet for FORGET_AFTER make room, looked for at most once
-- a minute: a flood of new addresses costs one walk of the table a minute.
local function make_room(now)
	if tries.swept and now - tries.swept < 60 and now >= tries.swept then
		return
	end
	tries.swept = now
	for who, e in pairs(tries.by) do
		if who ~= CROWD and now - e.last >= FORGET_AFTER then
			forget(who)
		end
	end
end

-- Where an address's wrong keys count: its own, or, the table full, the crowd's.
local function counted_as(addr, now)
	if tries_of(addr, now) or tries.count < MOST_ADDRESSES then
		return addr
	end
	make_room(now)
	return tries.count < MOST_ADDRESSES and addr or CROWD
end

-- What the address tried while it waited, said once its wait is over.
local function while_waiting(e)
	if not e or e.refused == 0 then
		return ""
	end
	local n = e.refused
	e.refused = 0
	return string.format("; %d more refused while it waited", n)
end

-- The seconds still to wait (rounded up), or nil when it may try. A try
-- refused here is counted, to be said once when the wait is over: the
-- wrong key that began the wait was logged already.
function M.waiting(addr, now)
	local e = tries_of(counted_as(addr, now), now)
	if e and now < e.free_at then
		e.refused = e.refused + 1
		return math.ceil(e.free_at - now)
	end
end

-- A wrong key: the wait it starts (nil for none) and what the log says of
-- the address's tries.
function M.wrong(addr, now)
	local who = counted_as(addr, now)
	local e = tries_of(who, now)
	if e == nil then
		e = { fails = 0, free_at = 0, refused = 0 }
		tries.by[who] = e
		if who ~= CROWD then
			tries.count = tries.count + 1
		end
	end
	e.fails = e.fails + 1
	e.last = now
	local said = string.format("%d in a row", e.fails) .. (who == CROWD and " from " .. CROWD or "")
	local wait
	if e.fails >= WAIT_FROM then
		wait = math.min(LONGEST_WAIT, FIRST_WAIT * 2 ^ (e.fails - WAIT_FROM))
		e.free_at = now + wait
		said = said .. string.format(", next try in %d s", wait)
	end
	return wait, said .. while_waiting(e)
end

-- The right key: the address starts afresh (the crowd does not, for the
-- others in it); returns what the log says of its wait, if it had one.
function M.right(addr, now)
	local who = counted_as(addr, now)
	local said = while_waiting(tries_of(who, now))
	if who ~= CROWD then
		forget(who)
	end
	return said
end

-- Lines nothing else bounds (a foreign page's posts, which do not count
-- against the address; a key file gone): text at most once a second, with
-- the number left out since; nil when it is to be left out.
local quiet = { at = -math.huge, left_out = 0 }
function M.sparingly(text, now)
	if now - quiet.at < 1 and now >= quiet.at then
		quiet.left_out = quiet.left_out + 1
		return nil
	end
	if quiet.left_out > 0 then
		text = text .. string.format(" (and %d such lines left out)", quiet.left_out)
	end
	quiet.at, quiet.left_out = now, 0
	return text
end

return M
