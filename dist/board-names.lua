-- SPDX-License-Identifier: MIT
-- The names this board answers to. A page of someone else's can make a
-- browser take a name of theirs to the board's address (DNS rebinding):
-- the browser then sends the board that foreign name as Host, and treats
-- the board's answers as that page's own, to read and to script. So a
-- request is served only if its Host is one of the board's own:
--   the address it reached the board at (the socket's own address),
--   localhost and the loopback addresses (a tunnel or a port forward to
--   the board brings those: no name is resolved, nothing to rebind),
--   the board's hostname and HOSTNAME.local (avahi's name), and the
--   names an admin adds, one a line, in /etc/leaf-rover/names.
-- Anything else gets 421 (Misdirected Request) on every path. A request
-- with no Host at all (HTTP/1.0) names nobody else and passes: every
-- browser sends one. The port is not looked at: a name, not a port, is
-- what a rebinding page controls.

local r, c = lighty.r, lighty.c

-- The hostname and the admin's names are read again at most once a
-- second, so that a change holds without a restart and nothing is read for
-- every request. Not only when the file's stat changes: a rewrite in place
-- at the same size within a second leaves the same mtime (whole seconds
-- here), size and inode, and would go unseen.
local READ_AGAIN = 1

-- The names file belongs to the same root as this script (see
-- drive-key.lua): "/" on the board, the staged board's folder on the rig.
local function names_path()
	local me = debug.getinfo(1, "S").source:gsub("^@", "")
	local root = me:match("^(.*)/usr/share/leaf%-rover/[^/]+$")
	return root and root .. "/etc/leaf-rover/names"
end

local function first_line(path)
	local f = path and io.open(path, "r")
	if not f then
		return nil
	end
	local line = f:read("l")
	f:close()
	return line
end

-- A name as compared: lower case, no trailing dot, no brackets round an
-- IPv6 address, no zone, an IPv4 address mapped into IPv6 as itself.
local function plain(name)
	name = name:lower():gsub("%.$", ""):gsub("^%[(.*)%]$", "%1"):gsub("%%.*$", "")
	return (name:gsub("^::ffff:(%d+%.%d+%.%d+%.%d+)$", "%1"))
end

local function board_names(now)
	local known = _G.leaf_rover_names
	if known and now >= known.read and now - known.read < READ_AGAIN then
		return known.names
	end
	local path = names_path()
	local names = { localhost = true }
	local host = first_line("/proc/sys/kernel/hostname")
	if host and host ~= "" then
		names[plain(host)] = true
		names[plain(host) .. ".local"] = true
	end
	local f = io.open(path or "", "r")
	if f then
		for line in f:lines() do
			local name = line:gsub("#.*$", ""):match("^%s*(%S+)%s*$")
			if name then
				names[plain(name)] = true
			end
		end
		f:close()
	end
	_G.leaf_rover_names = { names = names, read = now }
	return names
end

-- Host without its port: "name:80", "[::1]:80", "::1" (HTTP/2 may carry
-- a bare IPv6 address), "name".
local function host_name(host)
	local v6 = host:match("^(%[[^%]]*%])")
	if v6 then
		return v6
	end
	if select(2, host:gsub(":", "")) > 1 then
		return host
	end
	return (host:gsub(":%d*$", ""))
end

local function check()
	local host = r.req_header["Host"]
	if host == nil or host == "" then
		return 0
	end
	local name = plain(host_name(host))
	local here = r.req_attr["request.server-addr"]
	if (here and name == plain(here)) or name == "::1" or name:match("^127%.%d+%.%d+%.%d+$") then
		return 0
	end
	local names = board_names((c.hrtime()))
	if names[name] then
		return 0
	end
	r.resp_header["Cache-Control"] = "no-store"
	r.resp_header["Content-Type"] = "text/plain; charset=utf-8"
	r.resp_body:set({ "This board answers only to its own names: its address, localhost, its hostname",
		" and HOSTNAME.local, and those listed in /etc/leaf-rover/names.\n" })
	return 421
end

return check()
