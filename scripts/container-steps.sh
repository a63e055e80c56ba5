#!/bin/bash
# Runs on this machine, without a container engine, what building the image
# runs: the RUN commands of the Containerfile's build stage, read from the
# Containerfile itself, in the repository's root (the build stage's WORKDIR
# holds a copy of it). Then checks that every file the run stage copies out of
# the build stage is there. The run stage's own RUN commands only install
# packages into the slim image; they are listed, not run.
set -euo pipefail
cd "$(dirname "$0")/.."

# One instruction per line: comments dropped, continuation lines joined.
instructions() {
  awk '
    /^[[:space:]]*#/ { next }
    {
      line = $0
      if (line ~ /\\[[:space:]]*$/) { sub(/\\[[:space:]]*$/, "", line); buf = buf line " "; next }
      buf = buf line
      if (buf !~ /^[[:space:]]*$/) print buf
      buf = ""
    }' Containerfile
}

stage='' build_stage='' workdir=/ build_workdir=''
copies=()
while read -r word rest; do
  case ${word^^} in
    FROM)
      stage=$(awk '{ for (i = 1; i < NF; i++) if (toupper($i) == "AS") print $(i + 1) }' <<<"$rest")
      [[ -z $build_stage ]] && build_stage=$stage
      workdir=/ ;;
    WORKDIR)
      workdir=$rest
      [[ $stage == "$build_stage" ]] && build_workdir=$rest ;;
    RUN)
      if [[ $rest == \[* ]]; then
        echo "container-steps: exec-form RUN is not supported: $rest" >&2
        exit 1
      fi
      if [[ $stage == "$build_stage" ]]; then
        echo "+ RUN $rest    (build stage, in $workdir)"
        sh -c "$rest" </dev/null
      else
        echo "- RUN $rest    (run stage: image packages, not run here)"
      fi ;;
    COPY)
      [[ $rest == --from=* ]] && copies+=("$rest") ;;
  esac
done < <(instructions)

for c in "${copies[@]}"; do
  read -r from src dst <<<"$c"
  local_src=${src#"$build_workdir"/}
  if [[ ! -e $local_src ]]; then
    echo "container-steps: COPY $from $src: $local_src is missing" >&2
    exit 1
  fi
  echo "= COPY $from $src $dst    ($local_src, $(stat -c %s "$local_src") bytes)"
done
