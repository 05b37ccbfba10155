#!/bin/sh
# The soak of fresh names at the stored cache's cap: resolver_fresh_names_soak
# in a private network namespace (only loopback), against unbound.
#
#   bench/resolver/fresh_names_soak.sh [--heap-profile DIR] [soak options]
#
# Soak options: --minutes (30), --cap (50000), --callers (16), --interval
# (60 s), --warmup (5 min after the cap is reached). With --heap-profile the
# run goes under gperftools' heap profiler (tcmalloc in place of glibc's
# allocator, a dump every 5 minutes into DIR, HEAP_PROFILE_TIME_INTERVAL
# seconds to change it), and the growth by allocation site from the second
# dump to the last is printed at the end.
# Builds nothing: run scripts/build first (BUILD_DIR to use another folder).
set -eu
cd "$(dirname "$0")/../.."
soak="${BUILD_DIR:-build}/bench/resolver_fresh_names_soak"
profile=""
if [ "${1:-}" = "--heap-profile" ]; then
  profile="$2"
  shift 2
fi
if [ -z "$profile" ]; then
  exec cmake/netns-run "$soak" "$@"
fi
mkdir -p "$profile"
# A copy: pprof needs the very binary, and a rebuild would replace it.
cp "$soak" "$profile/soak"
lib=$(ls /usr/lib/*/libtcmalloc.so.4 | head -1)
# The soak leaves both variables out of its children's environment (unbound).
LD_PRELOAD="$lib" HEAPPROFILE="$profile/heap" HEAP_PROFILE_ALLOCATION_INTERVAL=0 \
  HEAP_PROFILE_INUSE_INTERVAL=0 HEAP_PROFILE_TIME_INTERVAL="${HEAP_PROFILE_TIME_INTERVAL:-300}" \
  cmake/netns-run "$profile/soak" "$@"
# The soak's own dumps: the process that dumped most often.
base=$(ls "$profile"/heap*.heap | sed 's/\.[0-9]*\.heap$//' | sort | uniq -c | sort -rn | head -1 |
  awk '{print $2}')
if [ "$(ls "$base".*.heap | wc -l)" -lt 3 ]; then
  echo "# fewer than three heap profiles: run longer" >&2
  exit 1
fi
# The first dump is at the start, before the cap.
first=$(ls "$base".*.heap | sort | sed -n 2p)
last=$(ls "$base".*.heap | sort | tail -1)
echo "# in-use growth by allocation site from $(basename "$first") to $(basename "$last")"
google-pprof --text --inuse_space --base="$first" "$profile/soak" "$last" 2>/dev/null | head -30
