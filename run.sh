#!/usr/bin/env bash
# Installs what is missing, builds Tarnwick and starts it. Without a display it runs headless and still serves its
# settings page and API on http://127.0.0.1:19842/.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BUILD_TESTS=OFF
cmake --build build --target tarnwick
if [ "$(uname -s)" = "Darwin" ]; then
  # Started from its bundle, the application is the one macOS asks about the microphone and accessibility.
  exec open -W -n build/src/Tarnwick.app
fi
exec ./build/src/tarnwick
