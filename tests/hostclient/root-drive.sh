#!/bin/sh
# Runs the root-of-a-drive tests with drive P: of the build's Wine prefix
# mapped to a scratch directory, and removes the mapping afterwards.
#   root-drive.sh PREFIX SCRATCH WINE_RUN PROGRAM
prefix=$1 scratch=$2 run=$3 program=$4
rm -rf "$scratch" && mkdir -p "$scratch" || exit 1
link="$prefix/dosdevices/p:"
ln -sfn "$scratch" "$link" || exit 1
PELORIN_ROOT_DRIVE=P: "$run" "$prefix" "$program" --gtest_filter='RootDrive.*'
rc=$?
rm -f "$link"
rm -rf "$scratch"
exit $rc
