-- SPDX-License-Identifier: MIT
-- The drive key: what stands between the car (and its camera) and anyone
-- who can reach this web server, or any page a person on the same network
-- happens to open. lighttpd runs it in front of every private path.
--
-- Each board has its own key in /etc/leaf-rover/drive.key (leaf-rover-key
-- makes it). A browser shows the key once, POST /drive with the form body
-- key=KEY, and gets a cookie whose value is a token: the time it was issued
-- and an HMAC of that time under the key, never the key itself. A new key
-- voids every token made under the old one.
--
--   POST   /drive  key=KEY  204 and the cookie, at once, always; 403 for a
--                           wrong key, 429 with Retry-After for one sent
--                           while its address waits (key-backoff.lua)
--   GET    /drive           (no upgrade) 204 with a valid cookie, else 403,
--                           with Drive-Key: renewed for a cookie of an old key
--   DELETE /drive           forgets the cookie
--   anything else           the WebSocket (an Upgrade, or HTTP/2's CONNECT)
--                           and every other private path: let through only
--                           with a valid cookie and no foreign Origin
--
-- Without a readable key everything here answers 503: nothing drives.

local r, c = lighty.r, lighty.c

local COOKIE = "leaf_rover_drive"
local LIFETIME = 30 * 24 * 3600   -- seconds a token is good for
-- "key=" and a key, typed with spaces or hyphens, fits many times over.
local LONGEST_BODY = 1024

-- The key file belongs to the same root as this script, which lives in
-- that root's /usr/share/leaf-rover/: "/" on the board, the staged board's
-- folder on the rig. Worked out once per loading of the script.
local function key_path()
	local path = _G.leaf_rover_key_path
	if path == nil then
		local me = debug.getinfo(1, "S").source:gsub("^@", "")
		local root = me:match("^(.*)/usr/share/leaf%-rover/[^/]+$")
		path = root and root .. "/etc/leaf-rover/drive.key" or false
		_G.leaf_rover_key_path = path
	end
	return path or nil
end

-- A key as it is kept and compared: 28 of the 32 letters and digits
-- below, 140 bits. What a person types is read leniently: case, spaces and
-- hyphens do not matter, and o, i and l count as the digits they look like.
local function canonical(text)
	local s = text:lower():gsub("[%s%-]", ""):gsub("o", "0"):gsub("[il]", "1")
	if #s == 28 and not s:find("[^0-9a-hjkmnp-tv-z]") then
		return s
	end
end

-- Read afresh for every request, so that a new key, or the key gone,
-- holds from the next request on: it costs two system calls and a read.
local function board_key()
	local path = key_path()
	local f = path and io.open(path, "r")
	if not f then
		return nil, path
	end
	local line = f:read("l")
	f:close()
	return line and canonical(line), path
end

local function mac(key, issued)
	return c.hmac("sha256", key, "leaf-rover drive " .. issued)
end

local function token(key, seconds)
	local issued = string.format("%d", seconds)
	return issued .. "." .. mac(key, issued)
end

-- A token from ahead of this clock is taken too, as far as one from
-- behind: a board without a clock of its own starts each boot behind.
local function valid_token(key, now, value)
	if #value > 100 then
		return false
	end
	local issued, given = value:match("^(%d+)%.(%x+)$")
	if not issued or math.abs(now - tonumber(issued)) >= LIFETIME then
		return false
	end
	return c.secret_eq(mac(key, issued), given)
end

-- A token this board could have made, in date, but not under this key:
-- one made under a key since renewed (or forged, which tells its sender
-- nothing but that).
local function old_token(now, value)
	local issued = value:match("^(%d+)%.%x+$")
	return issued ~= nil and #value <= 100 and #value - #issued - 1 == 64
		and math.abs(now - tonumber(issued)) < LIFETIME
end

-- Any cookie of our name will do: a site beside this one (a sibling name,
-- another port) may set cookies of the same name for the whole domain,
-- which the browser sends before or after ours. The header's size, which
-- lighttpd bounds, bounds how many are looked at. The second result: a
-- cookie of an old key was among them.
local function holds_token(key, now)
	local cookies = r.req_header["Cookie"]
	if cookies == nil then
		return false
	end
	local renewed = false
	for pair in cookies:gmatch("[^;]+") do
		local name, value = pair:match("^%s*([^=]-)%s*=%s*(.-)%s*$")
		if name == COOKIE then
			if valid_token(key, now, value) then
				return true
			end
			renewed = renewed or old_token(now, value)
		end
	end
	return false, renewed
end

-- A host as compared: lower case, the port kept, a trailing dot on the
-- name dropped (lighttpd drops it from Host: "localhost." is "localhost").
local function plain_host(host)
	local name, port = host:lower():match("^(.-)(:%d*)$")
	name, port = name or host:lower(), port or ""
	return name:gsub("%.$", "") .. port
end

-- The Origin a browser sends must be this very server, as the request's
-- own Host names it (lighttpd has lowered its case, dropped a default
-- port and a trailing dot). No Origin: no page sent it.
local function foreign_page()
	local origin = r.req_header["Origin"]
	if origin == nil then
		return false
	end
	local host = r.req_header["Host"]
	local scheme, from = origin:match("^(https?)://([^/]+)$")
	if host == nil or from == nil then
		return true
	end
	from = plain_host(from):gsub(scheme == "https" and ":443$" or ":80$", "")
	return from ~= plain_host(host)
end

-- The back-off (key-backoff.lua beside this script), loaded once, and
-- again only if an upgrade replaces it: its table of tries lasts for the
-- life of the process.
local function backoff()
	local me = debug.getinfo(1, "S").source:gsub("^@", "")
	local path = me:gsub("[^/]*$", "key-backoff.lua")
	local st = c.stat and c.stat(path)
	local version = st and string.format("%d %d", st.st_mtime, st.st_ino) or ""
	local b = _G.leaf_rover_key_backoff
	if b == nil or b.version ~= version then
		b = dofile(path)
		b.version = version
		_G.leaf_rover_key_backoff = b
	end
	return b
end

local function address()
	return backoff().address(r.req_attr["request.remote-addr"] or "?")
end

-- A line for lighttpd's error log; nil, one the back-off's bounds leave out.
local function log(text)
	if text then
		print("leaf-rover drive key: " .. text)
	end
end

-- lighttpd drops a Retry-After from a 4xx that has no body of its own.
local function refuse(status, text)
	r.resp_header["Cache-Control"] = "no-store"
	r.resp_header["Content-Type"] = "text/plain; charset=utf-8"
	r.resp_body:set({ text, "\n" })
	return status
end

local function set_cookie(value, age)
	local secure = r.req_attr["uri.scheme"] == "https" and "; Secure" or ""
	r.resp_header["Cache-Control"] = "no-store"
	r.resp_header["Set-Cookie"] = COOKIE .. "=" .. value .. "; Max-Age=" .. age
		.. "; Path=/; HttpOnly; SameSite=Strict" .. secure
end

-- A wrong key: while its client waits, refused unlogged (429); else
-- counted, and logged within the log's budget (403).
local function wrong_key(addr, now, why)
	local b = backoff()
	local wait = b.waiting(addr, now)
	if wait then
		r.resp_header["Retry-After"] = string.format("%d", wait)
		return refuse(429, string.format("wrong key; too many from here: wrong keys are refused for %d s", wait))
	end
	local said
	wait, said = b.wrong(addr, now)
	if wait then
		r.resp_header["Retry-After"] = string.format("%d", wait)
	end
	log(b.budgeted(string.format("wrong key from %s (%s; %s)", addr, why, said), now))
	return refuse(403, "wrong key")
end

-- The form a plain HTML form sends: exactly one field, key.
local function key_in_body()
	local kind = r.req_header["Content-Type"] or ""
	if kind:lower():match("^%s*([^;%s]*)") ~= "application/x-www-form-urlencoded" then
		return nil, "not a form"
	end
	local length = r.req_body.len
	-- When the headers and the body came in one read, get returns the
	-- whole request: the body is its last len bytes.
	local body = r.req_body.get
	body = body:sub(#body - length + 1)
	local value = body:match("^key=([^&=]*)$")
	if value == nil then
		return nil, "not one key field"
	end
	value = value:gsub("%+", " ")
	if value:gsub("%%%x%x", ""):find("%%") then
		return nil, "a broken escape"
	end
	value = value:gsub("%%(%x%x)", function(h) return string.char(tonumber(h, 16)) end)
	return canonical(value), "not a key"
end

local function log_in(key, seconds)
	local addr = address()
	local now = backoff().uptime(c.hrtime)
	if foreign_page() then
		log(backoff().sparingly(string.format("key from %s refused: sent by a page of another site", addr), now))
		return refuse(403, "not from this board's page")
	end
	-- The key is looked at before any wait: whatever others sent from
	-- this address, or its /64, the right key is taken.
	local length = r.req_body.len
	if length > LONGEST_BODY then
		return wrong_key(addr, now, string.format("a body of %d bytes", length))
	end
	-- Not all there yet: lighttpd reads the rest and runs this again.
	if not r.req_body.collect then
		return 0
	end
	length = r.req_body.len
	if length > LONGEST_BODY then
		return wrong_key(addr, now, string.format("a body of %d bytes", length))
	end
	local given, why = key_in_body()
	if given == nil or not c.secret_eq(given, key) then
		return wrong_key(addr, now, given == nil and why or "not this board's key")
	end
	log(string.format("key from %s taken: a cookie for 30 days%s", addr, backoff().right(addr, now)))
	set_cookie(token(key, seconds), LIFETIME)
	return 204
end

local function check()
	local key, path = board_key()
	if key == nil then
		log(backoff().sparingly(string.format("no readable key at %s: refusing everything (503)", path or "(unknown root)"),
			backoff().uptime(c.hrtime)))
		return refuse(503, "this board has no drive key yet: make one with leaf-rover-key --new")
	end
	local seconds = c.hrtime()
	local method = r.req_attr["request.method"]
	if r.req_attr["uri.path"] == "/drive" then
		if method == "POST" then
			return log_in(key, seconds)
		end
		if method == "DELETE" then
			if foreign_page() then
				return refuse(403, "not from this board's page")
			end
			set_cookie("", 0)
			return 204
		end
		if (method == "GET" or method == "HEAD") and r.req_header["Upgrade"] == nil then
			local good, renewed = holds_token(key, seconds)
			if not foreign_page() and good then
				r.resp_header["Cache-Control"] = "no-store"
				return 204
			end
			if renewed and not foreign_page() then
				r.resp_header["Drive-Key"] = "renewed"
				return refuse(403, "the drive key was renewed: this browser holds a cookie of the old one")
			end
			return refuse(403, "no drive key given in this browser")
		end
	end
	-- The WebSocket, whichever form it comes in, and every other private
	-- path: nothing passes without both.
	if not foreign_page() and holds_token(key, seconds) then
		return 0
	end
	return refuse(403, "no drive key given in this browser")
end

return check()
