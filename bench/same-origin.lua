-- SPDX-License-Identifier: MIT
-- The yardstick of the drive key's benchmark: the check that stood in front
-- of /drive before the drive key, the same-origin check alone.
-- Only the board's own pages may open /drive: the Origin a browser sends
-- must be this very server, as the request's own Host names it. A request
-- without Origin comes from no browser page and passes.
local origin = lighty.r.req_header["Origin"]
if origin == nil then
	return 0
end
local host = lighty.r.req_header["Host"]
if host ~= nil and (origin == "http://" .. host or origin == "https://" .. host) then
	return 0
end
return 403
