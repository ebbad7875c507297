-- SPDX-License-Identifier: MIT
-- What the drive key's check reads from a request, on key_standin.lua:
-- every form of a client's address (IPv6 counted by its /64, read as
-- Python's ipaddress reads it, IPv4 mapped into IPv6 as itself), whether
-- an Origin is the board's own page beside the request's Host, which of
-- several cookies of its name counts and a cookie of a renewed key told
-- apart, and the cookie's Secure over https.
-- usage: lua5.4 tests/key_forms.lua dist/drive-key.lua
local S = dofile((arg[0]:gsub("[^/]*$", "")) .. "key_standin.lua")
local KEY, clock, tick, request, check, logged = S.KEY, S.clock, S.tick, S.request, S.check, S.logged

-- IPv6: one /64 is one address; IPv4 mapped into IPv6 is the IPv4 address.
-- Each row: addresses that count as one, and the /64 the log names.
local SAME = {
	{ { "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:2:abcd:ef01:2345:6789" }, "2001:db8:1:2::/64" },
	{ { "fe80::1", "fe80::2:3%eth0", "fe80::ffff:ffff:ffff:ffff" }, "fe80:0:0:0::/64" },
	{ { "2001:db8::", "2001:db8:0:0:1::", "2001:0db8:0000:0000::7" }, "2001:db8:0:0::/64" },
	{ { "::ffff:10.5.0.1", "10.5.0.1", "::ffff:a05:1" }, "10.5.0.1" },
	{ { "2001::4:5:6:7:8", "2001:0:0:4::1", "2001:0:0:4:ffff:ffff:ffff:ffff" }, "2001:0:0:4::/64" },
	{ { "fd00::1:a:b:c:d", "fd00:0:0:1::", "fd00:0:0:1:1:2:3:4" }, "fd00:0:0:1::/64" },
}
do
	tick(7200)
	for _, row in ipairs(SAME) do
		local from, named = row[1], row[2]
		check(string.format("%s: 403, not a failure of the check", from[1]), (request(from[1], "key=wrong")), 403)
		request(from[2], "key=wrong")
		local _, retry = request(from[3], "key=wrong")
		check(string.format("%s, %s, %s: one address (the third wrong key waits)", from[1], from[2], from[3]), retry, "1")
		check(string.format("the log names %s", named), logged[#logged]:match("from (%S+) ") , named)
	end
	check("another /64 beside: not waiting", select(2, request("2001:db8:1:3::1", "key=wrong")), nil)
	check("another IPv4 address beside: not waiting", select(2, request("10.5.0.2", "key=wrong")), nil)
end

-- Every form an address may take, read as Python's ipaddress reads it:
-- what each counts as, written by an independent parser.
local FORMS = {
	"2001::4:5:6:7:8", "fd00::1:a:b:c:d", "2001:db8::1", "::1", "::", "1::", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8",
	"1:2:3:4:5:6:7:8", "1::8", "1:2::7:8", "1:2:3::6:7:8", "1:2:3:4::6:7:8", "2001:DB8:0:0:8:800:200C:417A",
	"2001:0db8:0000:0000:0000:0000:0000:0001", "0:0:0:0:0:0:0:0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
	"fe80::1%eth0", "fe80::abcd:ef01:2345:6789%3", "FE80:0000:0000:0000:0202:B3FF:FE1E:8329", "fe80::",
	"[2001:db8::1]", "[fe80::1%25wlan0]", "::ffff:192.0.2.1", "::FFFF:c000:0201", "0:0:0:0:0:ffff:10.1.2.3",
	"::ffff:0:0", "::ffff:255.255.255.255", "64:ff9b::192.0.2.33", "::192.0.2.1", "1:2:3:4:5:6:1.2.3.4",
	"::ffff:1:2", "::fffe:1.2.3.4", "192.0.2.1", "10.0.0.1",
	-- Not addresses (lighttpd never hands one): counted as themselves, never a failure.
	"1:2:3:4:5:6:7:8:9", "1::2::3", "12345::", ":::", "::1.2.3.256", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
	"garbage", "", "g::1", "1:2:3:4:5:6:7", ":1::", "1::2:",
}
do
	local list = os.tmpname()
	local out = assert(io.open(list, "w"))
	out:write(table.concat(FORMS, "\n"), "\n")
	out:close()
	local python = assert(io.popen("python3 -c '" .. [[
import ipaddress, sys
for line in open(sys.argv[1]):
    text = line.rstrip("\n")
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1].replace("%25", "%")
    try:
        ip = ipaddress.IPv6Address(text)
    except ValueError:
        try:
            print(ipaddress.IPv4Address(text))
        except ValueError:
            print(text.split("%")[0][:64])
        continue
    if ip.ipv4_mapped:
        print(ip.ipv4_mapped)
    else:
        net = ipaddress.IPv6Network((int(ip) >> 64 << 64, 64))
        print(":".join("%x" % int(g, 16) for g in net.network_address.exploded.split(":")[:4]) + "::/64")
]] .. "' " .. list))
	local expected = {}
	for line in python:lines() do expected[#expected + 1] = line end
	python:close()
	os.remove(list)
	check("python3 read every form", #expected, #FORMS)
	local backoff = dofile(S.root .. "/usr/share/leaf-rover/key-backoff.lua")
	for i, form in ipairs(FORMS) do
		local ok, got = pcall(backoff.address, (form:gsub("%%25", "%%")))
		check(string.format("the form %q counts as %s", form, tostring(expected[i])), ok and got, expected[i])
	end
end

-- Whose page an Origin is: this server's, named as the request's Host
-- names it (lighttpd has lowered Host's case and dropped a default port
-- and a trailing dot), or a foreign one (refused, 403).
local ORIGINS = {
	{ "board", "http://board", 204 }, { "board", "https://board", 204 }, { "board", "http://board.", 204 },
	{ "board", "http://board:80", 204 }, { "board", "https://board:443", 204 }, { "board", "http://board.:80", 204 },
	{ "board:8080", "http://board.:8080", 204 }, { "board:8080", "http://board:8080", 204 },
	{ "localhost:8080", "http://localhost.:8080", 204 }, { "[::1]:8080", "http://[::1]:8080", 204 },
	{ "board", "http://board..", 403 }, { "board", "http://evil.example", 403 }, { "board", "http://board.evil", 403 },
	{ "board", "http://board:8080", 403 }, { "board:8080", "http://board", 403 }, { "board", "null", 403 },
	{ "board", "http://board/", 403 }, { "board", "ftp://board", 403 }, { "board", "http://evil.board", 403 },
	{ "board", "https://board:80", 403 }, { "board", "http://board:443", 403 }, { "board", "", 403 },
}
do
	tick(7200)
	for i, row in ipairs(ORIGINS) do
		local got = request(string.format("10.31.0.%d", i), "key=" .. KEY, nil, { host = row[1], origin = row[2] })
		check(string.format("Host %s, Origin %q: %d", row[1], row[2], row[3]), got, row[3])
	end
end

-- Which cookie counts: any of its name that holds a valid token, wherever
-- it stands among others, junk of the same name before or after. And
-- which refusal says Drive-Key: renewed: a token of the board's form, in
-- date, made under another key (the old one), and only that.
do
	tick(7200)
	local _, _, h = request("10.9.9.1", "key=" .. KEY)
	local good = h["Set-Cookie"]:match("^leaf_rover_drive=([^;]*)")
	local issued = string.format("%d", math.floor(clock.now))
	local old = issued .. "." .. S.mac("zzzzzzzzzzzzzzzzzzzzzzzzzzzz", "leaf-rover drive " .. issued)
	local month = string.format("%d", math.floor(clock.now) - 31 * 24 * 3600)
	local older = month .. "." .. S.mac("zzzzzzzzzzzzzzzzzzzzzzzzzzzz", "leaf-rover drive " .. month)
	local RENEWED = {
		{ "a token of another key", "leaf_rover_drive=" .. old, 403, "renewed" },
		{ "a token of another key beside junk", "leaf_rover_drive=1.AB; leaf_rover_drive=" .. old, 403, "renewed" },
		{ "a token of another key beside the real one", "leaf_rover_drive=" .. old .. "; leaf_rover_drive=" .. good, 204, nil },
		{ "a token of another key 31 days old", "leaf_rover_drive=" .. older, 403, nil },
		{ "a token of another key under another name", "other=" .. old, 403, nil },
		{ "a token of another key cut short", "leaf_rover_drive=" .. old:sub(1, -2), 403, nil },
		{ "junk", "leaf_rover_drive=1.AB", 403, nil },
		{ "none", nil, 403, nil },
	}
	for _, row in ipairs(RENEWED) do
		local status, _, headers = request("10.9.9.3", "", nil, { method = "GET", cookie = row[2] })
		check("GET /drive, " .. row[1], status, row[3])
		check("GET /drive, " .. row[1] .. ": Drive-Key", headers["Drive-Key"], row[4])
	end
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

S.finish()
