#!/usr/bin/env bash
# `swarm --workers 8` with `true` on a 10,000-file repository beside the same eight
# `git worktree add` / `git worktree remove` pairs run by this script (adds in parallel, removes
# one after the other, as the swarm does). Usage: bench/swarm_bench.sh <quorvel-core> [rounds]
set -euo pipefail
exe=${1:?usage: swarm_bench.sh <quorvel-core> [rounds]}
rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo"
git -C "$repo" init -q -b main
git -C "$repo" config user.email bench@example.invalid
git -C "$repo" config user.name bench
for d in $(seq 0 99); do
  mkdir -p "$repo/d$d"
  for f in $(seq 0 99); do echo "$d $f" > "$repo/d$d/f$f.txt"; done
done
echo ".swarm-worktrees/" > "$repo/.gitignore"
git -C "$repo" add -A && git -C "$repo" commit -q -m files

now() { date +%s.%N; }
swarm_total=0
git_total=0
for r in $(seq 1 "$rounds"); do
  t0=$(now)
  "$exe" swarm --repo "$repo" --workers 8 --worker-command true --reduce fleet --branch-prefix "bench/s$r" > /dev/null
  t1=$(now)
  ids=()
  for i in $(seq 0 7); do
    id=$(cat /proc/sys/kernel/random/uuid | tr -d -)-$i
    ids+=("$id")
    (git -C "$repo" worktree add -q -b "bench/g$r/$id" "$repo/.swarm-worktrees/$id" main > /dev/null 2>&1 &&
       (cd "$repo/.swarm-worktrees/$id" && true)) &
  done
  wait
  for id in "${ids[@]}"; do git -C "$repo" worktree remove --force "$repo/.swarm-worktrees/$id"; done
  t2=$(now)
  swarm_total=$(echo "$swarm_total + $t1 - $t0" | bc -l)
  git_total=$(echo "$git_total + $t2 - $t1" | bc -l)
done
printf 'swarm: %.3f s per run\ngit:   %.3f s per run\nratio: %.3f\n' \
  "$(echo "$swarm_total / $rounds" | bc -l)" "$(echo "$git_total / $rounds" | bc -l)" \
  "$(echo "$swarm_total / $git_total" | bc -l)"
