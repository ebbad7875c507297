-- SPDX-License-Identifier: MIT
-- What lighttpd answers by itself before any of the board's settings for a
-- path apply (a request it cannot parse: 400, 413, 431, 501, 505; a path
-- it denies: 403) comes without the headers every page of the board
-- carries: mod_setenv adds them only once a request's path is known. Such
-- an answer is lighttpd's fixed error page, which loads nothing: it gets
-- a policy that lets it load nothing, and may not be framed or sniffed.
-- Run as each response starts; a response that carries a policy already
-- is one of the board's own and left as it is.
local h = lighty.r.resp_header
if h["Content-Security-Policy"] == nil then
	h["Content-Security-Policy"] = "default-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'"
	h["X-Content-Type-Options"] = "nosniff"
	h["Referrer-Policy"] = "no-referrer"
	h["X-Frame-Options"] = "DENY"
end
return 0
