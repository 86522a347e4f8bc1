#!/bin/sh
# A stand-in for the person's browser, for BROWSER in end-to-end sign-in
# tests: follows the authorize URL to the loopback callback as a browser
# does (one redirect) and keeps the page that qo's listener answered.
#   BROWSER=tests/fakeservice/browser.sh
#   QO_FAKE_CA    the fake's CA file
#   QO_FAKE_PAGE  where the callback's page goes (optional; with a ".status"
#                 file beside it holding the HTTP status)
# It answers at once and lets curl run in the background, as an opened
# browser window does.
set -eu
url=$1
ca=${QO_FAKE_CA:?QO_FAKE_CA names the fake CA file}
page=${QO_FAKE_PAGE:-/dev/null}
(
  status=$(curl -sS --cacert "$ca" -L --max-redirs 1 \
    -o "$page" -w '%{http_code}' "$url" 2>/dev/null || true)
  if [ "$page" != /dev/null ]; then printf '%s\n' "$status" >"$page.status"; fi
) >/dev/null 2>&1 &
exit 0
