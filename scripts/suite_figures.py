#!/usr/bin/env python3
"""Prints the figures of the suites from a CTest log, one line per suite.

    scripts/suite_figures.py build/<preset>/Testing/Temporary/LastTest.log
    scripts/suite_figures.py --output LOG...

--output reads the logged output of a script of the test command (the
package checks, fuzzing, coverage) instead, and prints the figure line it
closed with: its last line of the form "name: ...", whatever the script
wrote to standard error after it.

A figure suite prints one line as the last line of its output, "name: ...".
CTest runs each case in a process of its own, so one suite leaves one line
per case; lines of the same name and shape are merged: counts are added;
"up to AxB", "latest X", times ("N ms") and the top of a range ("a-b",
"a to b") take the largest value, the bottom of a range the smallest.
"""
import re
import sys

FIGURE = re.compile(r"^([a-z][a-z0-9 -]*[a-z0-9]): (\d.*)$")
NUMBER = re.compile(r"\d+(?:\.\d+)?")


def last_lines(path):
    """The last line of every test's output in a LastTest.log."""
    last = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for raw in log:
            line = raw.rstrip("\r\n").rstrip("\r")
            if line == "<end of output>":
                if last is not None:
                    yield last
                last = None
            elif line.strip():
                last = line


def merge_rule(before, after):
    """How the values of one number position merge. before is the line's
    text up to it (earlier numbers as "#"), after the text up to the next."""
    if re.search(r"(up to|latest) $", before) or re.search(r"up to #x$", before):
        return max
    if re.match(r"^(-|\s+to\s)", after):
        return min
    if re.search(r"#(-|\s+to\s)$", before):
        return max
    if re.match(r"^ (ms|s|h)\b", after):
        return max  # a time: a bound or a delay, never a count
    return sum


def merge(rest_lines):
    """One line from several of the same shape."""
    shape = NUMBER.split(rest_lines[0])
    columns = list(zip(*(NUMBER.findall(line) for line in rest_lines)))
    out = [shape[0]]
    for i, texts in enumerate(columns):
        rule = merge_rule("#".join(shape[: i + 1]), shape[i + 1])
        if len(rest_lines) == 1:
            value = texts[0]
        elif any("." in t for t in texts):
            decimals = max(len(t.split(".")[1]) for t in texts if "." in t)
            value = f"{rule(float(t) for t in texts):.{decimals}f}"
        else:
            value = str(rule(int(t) for t in texts))
        out.append(value)
        out.append(shape[i + 1])
    return "".join(out)


def closing_figure(path):
    """The last figure line of a command's plain output, or None."""
    found = None
    with open(path, encoding="utf-8", errors="replace") as log:
        for raw in log:
            line = raw.rstrip("\r\n").rstrip("\r")
            if FIGURE.match(line):
                found = line
    return found


def main_output(paths):
    for path in paths:
        try:
            line = closing_figure(path)
        except OSError as error:
            print(f"cannot read {path}: {error.strerror}", file=sys.stderr)
            return 1
        if line is not None:
            print(line)
    return 0


def main(paths):
    groups = {}  # (name, shape) -> the rest of each of its lines
    for path in paths:
        try:
            for line in last_lines(path):
                match = FIGURE.match(line)
                if match:
                    name, rest = match.groups()
                    key = (name, NUMBER.sub("#", rest))
                    groups.setdefault(key, []).append(rest)
        except OSError as error:
            print(f"cannot read {path}: {error.strerror}", file=sys.stderr)
            return 1
    for (name, _), rests in sorted(groups.items()):
        print(f"{name}: {merge(rests)}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--output"]:
        sys.exit(main_output(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
