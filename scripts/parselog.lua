-- Minimal log-parsing script: records nothing and gives an empty result.
-- Replace it with your own.
return {}
