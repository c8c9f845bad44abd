#!/bin/bash
# A campaign converted by a Slurm job array: task K of N converts shard K/N
# of the recordings into its own database OUTROOT/keldro-K-of-N.sqlite, and
# a job that starts once every task has ended merges the shards into
# OUTROOT/keldro.sqlite and writes OUTROOT/campaign.wfdisc.
#
#   sbatch --array=1-8 contrib/slurm/keldro-batch.sbatch SOURCE OUTROOT [convert options]
#
# SOURCE and OUTROOT must be on a file system every node sees. The index job
# is submitted by the array's first task, depending on the whole array
# (afterany: it also runs when some tasks failed, and merges what was done).
# Set KELDRO_BATCH to the program's path if it is not on PATH.
#SBATCH --job-name=keldro-batch
#SBATCH --cpus-per-task=4
#SBATCH --output=keldro-batch-%A_%a.out
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: sbatch --array=1-N $0 SOURCE OUTROOT [convert options]" >&2
    exit 2
fi
source=$1
outroot=$2
shift 2
batch=${KELDRO_BATCH:-keldro-batch}
: "${SLURM_ARRAY_TASK_ID:?run this as a job array: sbatch --array=1-N}"
# Shards are numbered from 1 whatever the array's first index is.
shard=$((SLURM_ARRAY_TASK_ID - ${SLURM_ARRAY_TASK_MIN:-1} + 1))
count=${SLURM_ARRAY_TASK_COUNT:-1}

if [ "$SLURM_ARRAY_TASK_ID" = "${SLURM_ARRAY_TASK_MIN:-1}" ]; then
    sbatch --job-name=keldro-batch-index --dependency="afterany:$SLURM_ARRAY_JOB_ID" \
        --output="keldro-batch-%j-index.out" --wrap="$(printf '%q ' "$batch" index "$outroot")"
fi

status=0
"$batch" convert "$source" --out "$outroot" --shard "$shard/$count" \
    -j "${SLURM_CPUS_PER_TASK:-1}" --progress lines "$@" || status=$?
exit "$status"
