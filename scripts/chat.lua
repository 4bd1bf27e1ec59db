-- Minimal script: hands the page back unchanged. Replace it with your own.
return function(request)
  return request.text
end
