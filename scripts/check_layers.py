#!/usr/bin/env python3
"""The layer check: every #include "..." of a repository header against scripts/layers.txt, and
every file with a system suffix against the places the table gives system code.

Prints file:line, the include and the rule it breaks for each wrong include, and each system file
out of its place, and exits 1 if there is any. Usage: check_layers.py [ROOT]; the files are git's
(tracked and new), else every .h/.cpp.
"""
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
# foo_linux.cpp, foo_posix.h, foo_windows_test.cpp, foo_posix_e2e_test.cpp: the CMake helper's rule.
SYSTEM = re.compile(r"_(linux|posix|windows)(_integration|_e2e)?(_test)?\.[a-z]+$")


def glob_regex(pattern):
    out = ""
    i = 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out += "(?:.*/)?"
            i += 3
        elif pattern.startswith("**", i):
            out += ".*"
            i += 2
        elif pattern[i] == "*":
            out += "[^/]*"
            i += 1
        else:
            out += re.escape(pattern[i])
            i += 1
    return re.compile(out + r"\Z")


def read_table(path):
    groups, allow, own, homes, suffixed = [], {}, [], [], []
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            kind, rest = words[0], words[1:]
            if kind == "group" and len(rest) >= 2:
                groups.append((rest[0], [glob_regex(p) for p in rest[1:]]))
            elif kind == "allow" and len(rest) >= 2:
                allow[rest[0]] = set(rest[1:])
            elif kind == "system" and rest:
                homes += [glob_regex(p) for p in rest]
            elif kind == "suffixed" and rest:
                suffixed += [glob_regex(p) for p in rest]
            elif kind == "own" and "from" in rest:
                cut = rest.index("from")
                own.append(([glob_regex(p) for p in rest[:cut]], set(rest[cut + 1:])))
            else:
                sys.exit(f"{path}:{number}: cannot read this line")
    names = {name for name, _ in groups}
    for name, allowed in allow.items():
        unknown = (allowed - {"*"} | {name} | set().union(*(f for _, f in own))) - names
        if unknown:
            sys.exit(f"{path}: unknown group(s) {', '.join(sorted(unknown))}")
    return groups, allow, own, homes, suffixed


def group_of(groups, path):
    for name, patterns in groups:
        if any(p.match(path) for p in patterns):
            return name
    return None


def folder_groups(groups, path):
    """Every group whose patterns match: a test also counts as the folder it tests."""
    return {name for name, patterns in groups if any(p.match(path) for p in patterns)}


def repository_files(root):
    try:
        listed = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True, text=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules")]
            listed += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return sorted(f for f in listed if SOURCE.search(f) and os.path.isfile(os.path.join(root, f)))


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    groups, allow, own, system_homes, suffixed = read_table(os.path.join(root, "scripts", "layers.txt"))
    files = repository_files(root)
    known = set(files)
    faults = 0
    for source in files:
        mine = group_of(groups, source)
        if mine is None:
            print(f"{source}: in no group of scripts/layers.txt")
            faults += 1
            continue
        if SYSTEM.search(source) and not any(p.match(source) for p in system_homes):
            print(f"{source}: system code outside the places of the \"system\" line")
            faults += 1
        elif not SYSTEM.search(source) and any(p.match(source) for p in suffixed):
            print(f"{source}: built on every system, so it needs a system suffix")
            faults += 1
        allowed = allow.get(mine, set())
        homes = folder_groups(groups, source)
        with open(os.path.join(root, source), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                target = found.group(1)
                if target not in known:
                    beside = os.path.normpath(os.path.join(os.path.dirname(source), target))
                    if beside not in known:
                        continue  # a system or generated header
                    target = beside
                theirs = group_of(groups, target)
                rule = None
                if theirs is None:
                    rule = f"{target} is in no group"
                elif "*" not in allowed and theirs not in allowed:
                    rule = f"{mine} may not include {theirs}"
                else:
                    folder = os.path.dirname(target) + "/"
                    # The first "own" line that names the header decides.
                    for patterns, others in own:
                        if not any(p.match(target) for p in patterns):
                            continue
                        if not homes & others and not (os.path.dirname(source) + "/").startswith(folder):
                            rule = (f"a system header, included only from its own folder ({folder})"
                                    f" and from {', '.join(sorted(others))}")
                        break
                if rule:
                    print(f"{source}:{number}: #include \"{found.group(1)}\": {rule}")
                    faults += 1
    if faults:
        print(f"{faults} include(s) or file(s) break the layers of scripts/layers.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
