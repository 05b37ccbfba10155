#!/usr/bin/env bash
# Times a benchmark program of this tree against the same program built from
# an older commit. The older commit's files go to build-against/<commit>/
# (its build in build/ there, ccache shared); then both programs run one
# after the other for a number of rounds, the order alternating, and the
# median time per benchmark of each side and their ratio (this tree over
# the older commit) are printed with the machine's load. Benchmarks are
# matched by name; those of one side only are listed as such. Two separate
# processes drift more than the two halves of one in-turn benchmark: take
# several rounds and read the ratio against its spread.
#
#   bench/against.sh <commit> <target> [benchmark arguments ...]
#   bench/against.sh main~3 bench_database_interface --benchmark_filter=Cache
#   ROUNDS=9 BENCH_SOURCE=bench/database_interface \
#     bench/against.sh <commit> bench_database_interface --benchmark_filter='Cache|Put$'
#
# BENCH_SOURCE: folders of this tree (space-separated) copied over the older
# commit's before its build, so that the same benchmark code runs over the
# older libraries (it must compile against them). ROUNDS: runs of each side
# (default 5). BUILD_DIR: this tree's build folder (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: bench/against.sh <commit> <target> [benchmark arguments ...]" >&2
  exit 2
fi
commit="$(git rev-parse --verify --quiet "$1^{commit}")" || {
  echo "against: no commit \"$1\"" >&2
  exit 2
}
target="$2"
shift 2
rounds="${ROUNDS:-5}"
jobs="${JOBS:-$(nproc)}"
here="$(pwd)"
here_build="${BUILD_DIR:-build}"
old="$here/build-against/${commit:0:12}"
export CCACHE_NOHASHDIR=1

# The older tree as committed, laid anew each time (its build folder kept):
# files get the time of extraction, so that nothing built from files copied
# over it last time survives.
mkdir -p "$old"
find "$old" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
git archive "$commit" | tar -x -m -C "$old"
for d in ${BENCH_SOURCE:-}; do
  [ -d "$d" ] || { echo "against: no folder \"$d\" here" >&2; exit 2; }
  rm -rf "${old:?}/$d"
  mkdir -p "$old/$d"
  cp -R "$d/." "$old/$d/"
done

build() {  # <source> <build folder>
  if [ ! -f "$2/build.ninja" ]; then
    CCACHE_BASEDIR="$1" cmake -S "$1" -B "$2" -G Ninja >/dev/null
  fi
  CCACHE_BASEDIR="$1" cmake --build "$2" -j "$jobs" --target "$target"
}
build "$here" "$here/$here_build"
build "$old" "$old/build"
here_bin="$here/$here_build/bench/$target"
old_bin="$old/build/bench/$target"

out="$old/results"
rm -rf "$out"
mkdir -p "$out"
echo "against: load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(here old); else order=(old here); fi
  for side in "${order[@]}"; do
    bin="$here_bin"
    [ "$side" = old ] && bin="$old_bin"
    "$bin" "$@" --benchmark_out="$out/$side-$r.json" --benchmark_out_format=json >/dev/null
  done
done
echo "against: load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out" "${commit:0:12}" "$rounds" <<'EOF'
import glob, json, os, statistics, sys

out, commit, rounds = sys.argv[1], sys.argv[2], sys.argv[3]
per_ns = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
times = {"here": {}, "old": {}}
failed = set()
for path in sorted(glob.glob(os.path.join(out, "*.json"))):
    side = os.path.basename(path).split("-")[0]
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration":
                continue
            if b.get("error_occurred"):
                failed.add(b["name"])
                continue
            ns = b["real_time"] * per_ns[b.get("time_unit", "ns")]
            times[side].setdefault(b["name"], []).append(ns)

def show(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"

names = list(dict.fromkeys(list(times["here"]) + list(times["old"])))
print(f"{rounds} rounds each; median (min..max) real time; ratio = this tree / {commit}")
for n in names:
    h, o = times["here"].get(n), times["old"].get(n)
    if not h or not o:
        print(f"{n}: only in {'this tree' if h else commit}")
        continue
    mh, mo = statistics.median(h), statistics.median(o)
    print(f"{n}: here {show(mh)} ({show(min(h))}..{show(max(h))}), "
          f"{commit} {show(mo)} ({show(min(o))}..{show(max(o))}), ratio {mh / mo:.3f}")
for n in sorted(failed):
    print(f"{n}: failed in a run (see {out})")
sys.exit(1 if failed else 0)
EOF
