-- SPDX-License-Identifier: MIT
-- The drive key's back-off (drive-key.lua loads it once per web server
-- process). It never stands in the way of the right key: the key in a
-- request is compared first, and the right one is taken whatever anyone
-- sent before it. The key is 140 bits, far past guessing, so slowing a
-- guesser would protect nothing; what the back-off bounds is what wrong
-- keys cost the board: its log, and its answers.
--
-- Wrong keys are counted per client, an IPv4 address as it is and an IPv6
-- address by its /64 (one client may hold a whole /64). From the
-- WAIT_FROM-th wrong key in a row on, each one starts a wait of FIRST_WAIT,
-- doubling with each further one up to LONGEST_WAIT; a wrong key sent
-- during the wait is refused unlogged (429, Retry-After), and counted to
-- be said once, after it. The right key, or FORGET_AFTER without a wrong
-- key, starts the client afresh. MOST_ADDRESSES are remembered; past that
-- every new one counts as one more, the crowd. Over it all, the log takes
-- at most LOG_BURST lines at once and one each LOG_EVERY after.
--
-- Every time here is a whole number of milliseconds since boot: a wait's
-- length is exact, and a clock stepped by NTP or by hand moves none.
local WAIT_FROM = 3
local FIRST_WAIT = 1000
local LONGEST_WAIT = 300 * 1000
local FORGET_AFTER = 3600 * 1000
local MOST_ADDRESSES = 1000
local CROWD = "(every address past the first 1000)"
local LOG_BURST = 100
local LOG_EVERY = 100
-- Once a minute at most is the table walked for clients to forget.
local SWEEP_EVERY = 60 * 1000

local M = {}

-- An IPv6 address as its eight groups, or nil if it is not one: groups of
-- one to four hex digits, at most one "::" standing for one or more zero
-- groups, the last 32 bits maybe written as an IPv4 address.
local function groups_of(text)
	local a = text:lower()
	local head, v4 = a:match("^(.*:)(%d+%.%d+%.%d+%.%d+)$")
	if v4 then
		local b = {}
		for n in v4:gmatch("%d+") do
			b[#b + 1] = tonumber(n)
			if #n > 3 or b[#b] > 255 then
				return nil
			end
		end
		a = head .. string.format("%x:%x", b[1] * 256 + b[2], b[3] * 256 + b[4])
	end
	local function split(s)
		local t = {}
		if s == "" then
			return t
		end
		for g in (s .. ":"):gmatch("([^:]*):") do
			if not g:match("^%x%x?%x?%x?$") then
				return nil
			end
			t[#t + 1] = tonumber(g, 16)
		end
		return t
	end
	local at = a:find("::", 1, true)
	local left = split(at and a:sub(1, at - 1) or a)
	local right = {}
	if at then
		right = split(a:sub(at + 2))
	end
	if not left or not right or (at and a:find("::", at + 1, true)) then
		return nil
	end
	if at then
		if #left + #right > 7 then
			return nil
		end
		while #left + #right < 8 do
			left[#left + 1] = 0
		end
	elseif #left ~= 8 then
		return nil
	end
	for _, g in ipairs(right) do
		left[#left + 1] = g
	end
	return left
end

-- The client an address counts as: an IPv4 address as it is, mapped into
-- IPv6 (::ffff:0:0/96) or not; any other IPv6 address as its /64, zone
-- and brackets left out. lighttpd always hands a well-formed address;
-- anything else counts as itself, cut short.
function M.address(addr)
	local plain = addr:gsub("^%[(.*)%]$", "%1"):gsub("%%.*$", "")
	if not plain:find(":", 1, true) then
		return plain:sub(1, 64)
	end
	local g = groups_of(plain)
	if not g then
		return plain:sub(1, 64)
	end
	if g[1] == 0 and g[2] == 0 and g[3] == 0 and g[4] == 0 and g[5] == 0 and g[6] == 0xffff then
		return string.format("%d.%d.%d.%d", g[7] >> 8, g[7] & 255, g[8] >> 8, g[8] & 255)
	end
	return string.format("%x:%x:%x:%x::/64", g[1], g[2], g[3], g[4])
end

-- Milliseconds since boot, from /proc/uptime (seconds to two places),
-- read as digits, never through a float. Should it be unreadable (the
-- web server out of descriptors), the last reading carried on by the real
-- clock's progress since (hrtime, the only clock mod_magnet offers; a
-- step back counts as no progress), or 0 before any reading: the next
-- reading takes over again, so one bad read freezes nothing.
function M.uptime(hrtime)
	local f = io.open("/proc/uptime", "r")
	local line = f and f:read("l")
	if f then
		f:close()
	end
	local s, cs = (line or ""):match("^(%d+)%.(%d%d)")
	local rs, rns = hrtime()
	local real = math.floor(rs) * 1000 + math.floor(rns) // 1000000
	local last = M.clock
	local up
	if s then
		up = tonumber(s) * 1000 + tonumber(cs) * 10
	elseif last then
		up = last.up + math.max(0, real - last.real)
	else
		up = 0
	end
	M.clock = { up = up, real = real }
	return up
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

local function make_room(now)
	if tries.swept and now - tries.swept < SWEEP_EVERY and now >= tries.swept then
		return
	end
	tries.swept = now
	for who, e in pairs(tries.by) do
		if who ~= CROWD and now - e.last >= FORGET_AFTER then
			forget(who)
		end
	end
end

-- Where a client's wrong keys count: its own, or, the table full, the crowd's.
local function counted_as(who, now)
	if tries_of(who, now) or tries.count < MOST_ADDRESSES then
		return who
	end
	make_room(now)
	return tries.count < MOST_ADDRESSES and who or CROWD
end

-- What the client tried while it waited, said once, in its next line.
local function while_waiting(e)
	if not e or e.refused == 0 then
		return ""
	end
	local n = e.refused
	e.refused = 0
	return string.format("; %d more refused while it waited", n)
end

-- Whole seconds, rounded up, for Retry-After.
local function seconds(ms)
	return (ms + 999) // 1000
end

-- A wrong key while its client waits: the seconds still to wait, the try
-- counted to be said later; nil when the client does not wait.
function M.waiting(who, now)
	local e = tries_of(counted_as(who, now), now)
	if e and now < e.free_at then
		e.refused = e.refused + 1
		return seconds(e.free_at - now)
	end
end

-- A wrong key, the client not waiting: the wait it starts, in seconds (nil
-- for none), and what the log says of the client's tries.
function M.wrong(who, now)
	local as = counted_as(who, now)
	local e = tries_of(as, now)
	if e == nil then
		e = { fails = 0, free_at = 0, refused = 0 }
		tries.by[as] = e
		if as ~= CROWD then
			tries.count = tries.count + 1
		end
	end
	e.fails = e.fails + 1
	e.last = now
	local said = string.format("%d in a row", e.fails) .. (as == CROWD and " from " .. CROWD or "")
	local wait
	if e.fails >= WAIT_FROM then
		local ms = FIRST_WAIT << math.min(e.fails - WAIT_FROM, 20)
		wait = seconds(math.min(LONGEST_WAIT, ms))
		e.free_at = now + wait * 1000
		said = said .. string.format(", wrong keys refused for %d s", wait)
	end
	return wait, said .. while_waiting(e)
end

-- The right key: the client starts afresh (the crowd does not, for the
-- others in it, nor is its count said as this client's); returns what the
-- log says of the client's wait, if it had one.
function M.right(who, now)
	local as = counted_as(who, now)
	if as == CROWD then
		return ""
	end
	local said = while_waiting(tries_of(as, now))
	forget(as)
	return said
end

-- The log's budget: LOG_BURST lines at once, then one each LOG_EVERY ms;
-- a line past it is left out, and the next line says how many were.
local budget = { credit = LOG_BURST * LOG_EVERY, at = nil, left_out = 0 }
function M.budgeted(text, now)
	local since = budget.at and math.max(0, now - budget.at) or 0
	budget.credit = math.min(LOG_BURST * LOG_EVERY, budget.credit + since)
	budget.at = now
	if budget.credit < LOG_EVERY then
		budget.left_out = budget.left_out + 1
		return nil
	end
	budget.credit = budget.credit - LOG_EVERY
	if budget.left_out > 0 then
		text = text .. string.format(" (and %d lines of wrong keys left out)", budget.left_out)
		budget.left_out = 0
	end
	return text
end

-- Lines nothing else bounds (a foreign page's posts, which count against
-- nobody; a key file gone): text at most once a second, with the number
-- left out since; nil when it is to be left out.
local quiet = { at = nil, left_out = 0 }
function M.sparingly(text, now)
	if quiet.at and now - quiet.at < 1000 and now >= quiet.at then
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
