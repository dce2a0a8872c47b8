#!/bin/sh
# Installs the locked browser-driver package when it is missing (never a browser: Debian's chromium is used),
# then runs every page test, one file at a time, with a TAP log ending in "# pass N" / "# fail N".
set -e
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
exec node --test --test-reporter=tap --test-concurrency=1
