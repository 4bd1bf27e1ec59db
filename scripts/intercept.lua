-- Minimal script: loads the requested page from the game server unchanged and
-- hands it back with the address it came from. Replace it with your own.

-- The request parameters arrive as a printed list: [("name","value"),...].
-- Texts are in double quotes with backslash escapes.
local escapes = { a = "\a", b = "\b", t = "\t", n = "\n", v = "\v", f = "\f", r = "\r",
                  ['"'] = '"', ["\\"] = "\\" }
local control_names = { NUL = 0, SOH = 1, STX = 2, ETX = 3, EOT = 4, ENQ = 5, ACK = 6,
                        SO = 14, SI = 15, DLE = 16, DC1 = 17, DC2 = 18, DC3 = 19, DC4 = 20,
                        NAK = 21, SYN = 22, ETB = 23, CAN = 24, EM = 25, SUB = 26, ESC = 27,
                        FS = 28, GS = 29, RS = 30, US = 31, DEL = 127 }

-- Reads the text whose opening quote is at position i; returns the text and the
-- position after its closing quote.
local function read_text(s, i)
  if s:sub(i, i) ~= '"' then error("raw_input_params: text expected at " .. i) end
  local out = {}
  i = i + 1
  while true do
    local c = s:sub(i, i)
    if c == "" then error("raw_input_params: unterminated text") end
    if c == '"' then return table.concat(out), i + 1 end
    if c ~= "\\" then
      out[#out + 1] = c
      i = i + 1
    else
      local d = s:sub(i + 1, i + 1)
      local digits = s:match("^%d+", i + 1)
      if escapes[d] then
        out[#out + 1] = escapes[d]
        i = i + 2
      elseif d == "&" then
        i = i + 2
      elseif digits then
        out[#out + 1] = string.char(tonumber(digits))
        i = i + 1 + #digits
      else
        local name = control_names[s:sub(i + 1, i + 3)] and s:sub(i + 1, i + 3)
                     or control_names[s:sub(i + 1, i + 2)] and s:sub(i + 1, i + 2)
        if not name then error("raw_input_params: unknown escape at " .. i) end
        out[#out + 1] = string.char(control_names[name])
        i = i + 1 + #name
      end
    end
  end
end

local function read_params(s)
  local params = {}
  local i = 1
  while true do
    local open = s:find("(", i, true)
    if not open then return params end
    local name, after_name = read_text(s, open + 1)
    local value, after_value = read_text(s, after_name + 1)
    params[#params + 1] = { key = name, value = value }
    i = after_value + 1
  end
end

-- A load that failed comes back as its error page with the relative address
-- "/error"; the address handed back must be absolute, so it gets a scheme of
-- its own and keeps its path.
local function absolute(url)
  if url:match("^%a[%w+.-]*:") then return url end
  return "brassvane:" .. url
end

return function(request)
  local params = read_params(request.raw_input_params or "[]")
  local page, url
  if request.request_type == "POST" then
    page, url = submit_page("POST", request.requestpath, params)
  else
    if #params == 0 then params = nil end
    page, url = submit_page("GET", request.requestpath, params)
  end
  return page, absolute(url)
end
