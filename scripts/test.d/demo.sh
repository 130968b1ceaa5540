#!/usr/bin/env bash
# The demo is a test too: it exits non-zero when any step of the acquisition fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
./scripts/demo.sh
