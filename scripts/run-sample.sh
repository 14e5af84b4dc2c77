#!/usr/bin/env bash
# Installs, builds, renders the default sample dataset into ./sample-dataset and
# processes it with morvane-capture.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
DATASET="$PWD/sample-dataset"
"$BUILD_DIR/make_sample_dataset" "$DATASET"
echo "Sample dataset written to $DATASET"
status=0
"$BUILD_DIR/morvane-capture" "$DATASET" || status=$?
if [ "$status" -eq 0 ]; then
  echo "Results are in $DATASET/Ouput_Full_Res (light calibration in $DATASET/lights)"
else
  echo "morvane-capture failed on the sample dataset (exit status $status)" >&2
  exit "$status"
fi
