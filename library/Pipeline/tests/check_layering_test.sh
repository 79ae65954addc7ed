#!/usr/bin/env bash
# The layering check on a copy of the tree: it passes the tree as it is, and
# fails once an include that runs against the floors is added, whatever the
# include's spelling (a relative one builds, since it is found beside the
# including file).
set -euo pipefail
top=${1:?usage: check_layering_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$top/scripts/check-layering.sh" "$work/scripts/"
cp -a "$top/library" "$top/platform" "$work/"
(cd "$work" && git init -q && git add -A)

check() { "$work/scripts/check-layering.sh" >"$work/out.log" 2>&1; }
if ! check; then
  echo "the tree as it is fails the check:" >&2
  cat "$work/out.log" >&2
  exit 1
fi

status=0
# file of the lower floor | the include added to it
while IFS='|' read -r file include; do
  target="$work/library/Pipeline/$file"
  cp "$target" "$work/kept"
  printf '%s\n' "$include" >>"$target"
  if check; then
    echo "not refused: $include in $file" >&2
    status=1
  fi
  cp "$work/kept" "$target"
done <<'ROWS'
capture/cCaptureAudioSources.cpp|#include "../streaming/cStreamingCfg.h"
streaming/cStreamingCfg.h|#include "../metrics/cMetric.h"
core/QorLog.cpp|#include "../encoding/cEncodingCfg.h"
core/QorLog.h|#include <../encoding/cEncodingCfg.h>
metrics/cMetric.cpp|#include "../pipeline/PipelineError.h"
encoding/cEncodingCfg.cpp|  #  include "pipeline/PipelineError.h"
ROWS
exit $status
