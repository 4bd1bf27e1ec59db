-- Minimal script: an empty answer sends the chat message on to the game server
-- unchanged. Replace it with your own.
return function(request)
  return ""
end
