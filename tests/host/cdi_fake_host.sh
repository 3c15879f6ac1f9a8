#!/bin/bash
# Runs a test binary inside a simulated host: a private mount namespace whose /dev holds the
# end-to-end tests' two-card nodes (tests/e2e/lib.sh). Skipped (77) without root or unshare.
#   cdi_fake_host.sh BINARY [ARG...]
set -uo pipefail
source "$(dirname "$0")/../e2e/lib.sh" # JCR_NODES
CLI_NODES="${JCR_NODES[*]}"
source "$(dirname "$0")/../cli/lib.sh"
cli_enter "$@"
shift 2
JCR_FAKE_HOST=1 exec "$@"
