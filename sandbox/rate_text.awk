# The panel's rate text, the daemon's rule in one place for the scripts that
# write or read it: bit/s below 128 bytes/s, then units of 1024, 1024^2 and
# 1024^3 bit/s (K, M, G); the first six characters of %.4f and the unit
# letter.
#   awk -v bytes=R -f rate_text.awk   the 7-character text of R bytes/s
#   awk -v text=T -f rate_text.awk    the bytes/s that the text T stands for
#                                     (nothing when T is no rate text)
BEGIN {
  if (bytes != "") {
    if (bytes < 128) { v = bytes * 8; u = "b" }
    else if (bytes < 131072) { v = bytes / 128; u = "K" }
    else if (bytes < 134217728) { v = bytes / 131072; u = "M" }
    else { v = bytes / 134217728; u = "G" }
    printf "%s%s\n", substr(sprintf("%.4f", v), 1, 6), u
    exit
  }
  if (length(text) != 7 || substr(text, 1, 6) !~ /^[0-9]+(\.[0-9]*)?$/) exit
  value = substr(text, 1, 6) + 0
  unit = substr(text, 7, 1)
  if (unit == "b") print value / 8
  else if (unit == "K") print value * 128
  else if (unit == "M") print value * 131072
  else if (unit == "G") print value * 134217728
}
