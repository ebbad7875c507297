-- SPDX-License-Identifier: MIT
-- A name under /cgi-bin/ that is not one of our pages: nothing is run,
-- and nothing says what is there.
lighty.r.resp_header["Cache-Control"] = "no-store"
return 404
