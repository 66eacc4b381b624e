"""The coverage report of `make coverage`: every line and branch of the named files that no test reached.

`python tests/coverage_report.py BUILD FILE...` reads the gcov counters a coverage build (BUILD) left after the
tests ran, through gcovr, and prints for each file its line and branch figures, each line no test reached and
each line with a branch no test took, then the lines held out of the count: a gcovr marker (GCOVR_EXCL_LINE,
GCOVR_EXCL_BR_LINE, GCOVR_EXCL_START / STOP) or a stated belief (VELMORA_ALWAYS / VELMORA_NEVER), each of which
must give its reason (text after the marker, or a comment on the lines just above a belief). It fails when
anything is unreached or a marker gives no reason. A branch is a way an if's or a loop's condition goes (true,
false), as gcovr reads the source, or gcov's own branch where gcovr cannot read one; those the compiler adds
for exceptions are not counted.
"""

import json
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r"GCOVR_EXCL_(LINE|BR_LINE|START|STOP)(.*)")
BELIEF = re.compile(r"VELMORA_(ALWAYS|NEVER)\(")
# An if or a while whose statement follows on the same line (not a block opened there).
SINGLE_LINE = re.compile(r"^\s*(\}\s*)?(else\s+)?(if|while)\s*\(.*\)\s*(\[\[\w+\]\]\s*)?[^{\s].*;\s*(//.*)?$")


def gcovr(build, files):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "coverage.json")
        command = [sys.executable, "-m", "gcovr", "--root", ".", "--object-directory", build, "--json", out, "--decisions",
                   "--exclude-throw-branches", "--exclude-unreachable-branches", "--merge-mode-functions=separate"]
        for f in files:
            command += ["--filter", re.escape(f) + "$"]
        subprocess.run(command, check=True)
        with open(out) as data:
            return json.load(data)


def held_out(path):
    """The lines of the file held out of the count, as (line, what, reason); a reason of "" is missing."""
    with open(path) as source:
        text = source.read().splitlines()
    held = []
    for i, line in enumerate(text, 1):
        m = MARKER.search(line)
        if m:
            if m.group(1) != "STOP":
                held.append((i, "GCOVR_EXCL_" + m.group(1), m.group(2).strip(" :-")))
            continue
        if BELIEF.search(line) and "#define" not in line:
            # The reason is the comment just above the belief (or on its line).
            reason, j = [], i - 1
            while j >= 1 and text[j - 1].strip().startswith("//"):
                reason.insert(0, text[j - 1].strip()[2:].strip())
                j -= 1
            if "//" in line:
                reason.append(line.split("//", 1)[1].strip())
            held.append((i, BELIEF.search(line).group(0)[:-1], " ".join(reason)))
    return held, text


def main():
    build, files = sys.argv[1], sys.argv[2:]
    report = gcovr(build, files)
    found = {f["file"]: f for f in report["files"]}
    bad = 0
    for path in files:
        held, text = held_out(path)
        # Per line: times reached, and the ways its decision went (an if's or a loop's condition, as gcovr reads
        # it from the source: true and false), or, where gcovr cannot read one, gcov's branches.
        lines = {}
        for entry in found.get(path, {}).get("lines", []):
            if entry.get("gcovr/excluded") or entry.get("gcovr/noncode"):
                continue
            n = entry["line_number"]
            seen = lines.setdefault(n, {"count": 0, "decision": {}, "branches": {}})
            seen["count"] += entry["count"]
            decision = entry.get("gcovr/decision") or {}
            branches = [b["count"] for b in entry.get("branches", []) if not b.get("throw")]
            if decision.get("type") == "conditional" and SINGLE_LINE.match(text[n - 1]) and len(branches) >= 2:
                # gcovr reads an if with its statement on the same line as taken whenever the line runs: the
                # first two of gcov's branches there are the condition's two ways.
                for way, count in zip(("true", "false"), branches[:2]):
                    seen["decision"][way] = seen["decision"].get(way, 0) + count
            elif decision.get("type") == "conditional":
                for way in ("true", "false"):
                    seen["decision"][way] = seen["decision"].get(way, 0) + decision["count_" + way]
            elif decision.get("type") == "uncheckable":
                for k, b in enumerate(entry.get("branches", [])):
                    if not b.get("throw"):
                        seen["branches"][k] = seen["branches"].get(k, 0) + b["count"]
        if not lines:
            print(f"{path}: no coverage data (was it compiled into a test?)")
            bad += 1
            continue
        reached = sum(1 for v in lines.values() if v["count"])
        ways = [c for v in lines.values() for c in (v["decision"] or v["branches"]).values()]
        taken = sum(1 for c in ways if c)
        print(f"{path}: lines {reached}/{len(lines)} reached, decisions and branches {taken}/{len(ways)} taken")
        for n in sorted(lines):
            v = lines[n]
            source = text[n - 1].strip() if n <= len(text) else ""
            if not v["count"]:
                print(f"  {n}: line not reached: {source}")
                bad += 1
            elif any(c == 0 for c in v["decision"].values()):
                never = [w for w, c in v["decision"].items() if c == 0]
                print(f"  {n}: condition never {' or '.join(never)}: {source}")
                bad += 1
            elif any(c == 0 for c in v["branches"].values()):
                missed = sum(1 for c in v["branches"].values() if c == 0)
                print(f"  {n}: {missed} of {len(v['branches'])} branches (gcov's) not taken: {source}")
                bad += 1
        for n, what, reason in held:
            print(f"  {n}: held out ({what}): {reason or 'NO REASON GIVEN'}")
            bad += not reason
    print("coverage: every line and branch of those files reached or held out with its reason" if not bad else
          f"coverage: {bad} line(s) unreached or held out without a reason")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
