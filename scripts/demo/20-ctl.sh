#!/usr/bin/env bash
# corvane-ctl's part of the main job: a tour of the tool on the simulated
# instrument, through the real driver sources on the platform substitute.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
exec "$top/build/native/tools/corvane-ctl/corvane-ctl" --sim default demo
