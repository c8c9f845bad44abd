#!/bin/bash
# A campaign converted by a Slurm job array: the task in place K of the
# array's N tasks converts shard K/N of the recordings into its own database
# OUTROOT/keldro-K-of-N.sqlite, and a job that starts once every task has
# ended merges the shards into OUTROOT/keldro.sqlite and writes
# OUTROOT/campaign.wfdisc (with --stations among the convert options, also
# campaign.site, campaign.sitechan and campaign.xml).
#
#   sbatch --array=1-8 contrib/slurm/keldro-batch.sbatch SOURCE OUTROOT [convert options]
#
# The array's indices must be evenly spaced (1-8, 0-7, 1,3,5, 2-16:2): a
# task's place in them is its shard. SOURCE and OUTROOT must be on a file
# system every node sees. The index job is submitted by the array's first
# task, depending on the whole array (afterany: it also runs when some tasks
# failed, and merges what was done). If that submission is refused, the task
# still converts its shard, says how to run the index by hand and ends with
# status 1. Set KELDRO_BATCH to the program's path if it is not on PATH.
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

# The task's place among the array's indices, from 1: Slurm gives the
# lowest and highest index and their count, so the indices are known when
# they are evenly spaced.
id=$SLURM_ARRAY_TASK_ID
min=${SLURM_ARRAY_TASK_MIN:-$id}
max=${SLURM_ARRAY_TASK_MAX:-$id}
count=${SLURM_ARRAY_TASK_COUNT:-1}
step=1
[ "$count" -gt 1 ] && step=$(((max - min) / (count - 1)))
if [ "$count" -gt 1 ] && { [ $(((max - min) % (count - 1))) -ne 0 ] || [ $(((id - min) % step)) -ne 0 ]; }; then
    echo "keldro-batch.sbatch: the array's $count indices from $min to $max are not evenly spaced" \
        "(task $id); give --array=1-$count" >&2
    exit 2
fi
shard=$(((id - min) / step + 1))

# The station table of the convert options, for the index job's station files.
index_args=(index "$outroot")
stations=""
prev=""
for arg in "$@"; do
    case $arg in --stations=*) stations=${arg#--stations=} ;; esac
    [ "$prev" = --stations ] && stations=$arg
    prev=$arg
done
[ -n "$stations" ] && index_args+=(--stations "$stations")

status=0
if [ "$id" = "$min" ]; then
    if ! sbatch --job-name=keldro-batch-index --dependency="afterany:$SLURM_ARRAY_JOB_ID" \
        --output="keldro-batch-%j-index.out" --wrap="$(printf '%q ' "$batch" "${index_args[@]}")"; then
        echo "keldro-batch.sbatch: the index job was not submitted; once every task has ended, run:" \
            "$(printf '%q ' "$batch" "${index_args[@]}")" >&2
        status=1
    fi
fi

"$batch" convert "$source" --out "$outroot" --shard "$shard/$count" \
    -j "${SLURM_CPUS_PER_TASK:-1}" --progress lines "$@" || status=$?
exit "$status"
