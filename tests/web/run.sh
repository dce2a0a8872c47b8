#!/bin/sh
# Installs the locked browser-driver package when it is missing or another version (never a browser: Debian's
# chromium is used), then runs the page tests named (every one when none is named) with a TAP log ending in
# "# pass N" / "# fail N". "run.sh --instalar" only installs.
set -e
cd "$(dirname "$0")"
want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch (e) { '' }")
if [ "$want" != "$have" ]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund
fi
if [ "${1:-}" = "--instalar" ]; then exit 0; fi
exec node --test --test-reporter=tap "$@"
