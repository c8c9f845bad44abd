#!/bin/sh
# Writes tests/data/reference.rvd and the expected output of converting it
# (tests/data/reference/<type>/), read by tests/reference_e2e_test.cpp. Run
# it from the source root with the released build, only when a change of the
# output is intended:
#     tests/data/make-reference.sh PATH/TO/ruvagen PATH/TO/keldro
# The conversion runs in /tmp/keldro-reference: keldro prints the absolute
# path of the wfdisc file, and the test puts its own folder in its place.
set -eu
ruvagen=$(realpath "$1")
keldro=$(realpath "$2")
data=$(pwd)/tests/data
work=/tmp/keldro-reference

# Groups 0 (40 Hz, 3 channels) and 1 (20 Hz, 1 channel) are converted;
# group 2 is skipped since its channel 5 is not in the stream; the last
# block lacks 300 bytes; the start second has no fraction.
"$ruvagen" "$data/reference.rvd" --station KLD --group 40:0,1,2 --group 20:3 --group 40:4,5 \
    --stream 0,1,2,3,4 --rec-len 2 --blocks 5 --cut 300 --start 2021-03-04T05:06:07 \
    --name 0=SHZ --name 1=SHN --name 2=SHE --name 3=BHZ --name 4=LHZ --name 5=LHN

for type in i2 i4 f4 f8; do
    rm -rf "$work"
    mkdir -p "$work/out"
    cp "$data/reference.rvd" "$work/"
    (cd "$work" && "$keldro" reference.rvd out "/t:$type" </dev/null >stdout.txt)
    rm -rf "$data/reference/$type"
    mkdir -p "$data/reference/$type"
    cp "$work"/out/* "$work/stdout.txt" "$data/reference/$type/"
done
rm -rf "$work"
