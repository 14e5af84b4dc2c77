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
if "$BUILD_DIR/morvane-capture" "$DATASET"; then
  echo "Results are in $DATASET (output folder Ouput_Full_Res)"
else
  status=$?
  echo "morvane-capture could not process the sample dataset yet (exit status $status): the processing pipeline is still being built."
fi
