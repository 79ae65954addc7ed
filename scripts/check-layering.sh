#!/usr/bin/env bash
# Fails when an include runs against the layering: a lower floor of the
# pipeline library (core, capture, encoding, streaming, metrics) reaching
# into the pipeline classes' folder, any include in the pipeline library
# spelt with "../", or the platform stand-ins reaching into the library.
# The build refuses most such includes already; a relative path would let
# the others through, since it is found beside the including file whatever
# the folder's include root holds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
status=0

floors=(core capture encoding streaming metrics)
for floor in "${floors[@]}"; do
  if grep -rnE '^\s*#\s*include\s*[<"]([^">]*/)?pipeline/' "library/Pipeline/$floor"; then
    echo "layering: library/Pipeline/$floor includes the pipeline classes above it" >&2
    status=1
  fi
done

# Includes in the library are rooted at a folder's name ("core/QorLog.h");
# one that climbs out of its folder reaches any other floor unchecked.
if grep -rnE '^\s*#\s*include\s*[<"][^">]*\.\./' library/Pipeline; then
  echo "layering: library/Pipeline includes a path with ../ (name the folder instead: \"core/QorLog.h\")" >&2
  status=1
fi

# Every header the library holds, by its file name: the stand-ins must name
# none of them, whatever include root they would spell.
library_headers=$(git ls-files 'library/*.h' 'library/*.hpp' | xargs -n1 basename | sort -u)
platform_includes=$(git ls-files 'platform/*' | xargs grep -hoE '^\s*#\s*include\s*[<"][^">]+[">]' |
  sed -E 's/.*[<"]([^">]+)[">]/\1/' | sort -u)
for included in $platform_includes; do
  if [[ $included == library/* || $included == */library/* ]] ||
    grep -qxF "$(basename "$included")" <<<"$library_headers"; then
    echo "layering: platform/ includes $included from library/" >&2
    grep -rnF "$included" platform >&2 || true
    status=1
  fi
done

if [[ $status == 0 ]]; then
  echo "layering: no include runs from a lower floor into the pipeline classes, none in library/Pipeline with ../," \
    "none from platform/ into library/"
fi
exit $status
