#!/usr/bin/env python3
"""Holds every package under src/ to the packages it may include, and keeps the
heavy or system-specific headers in the one package that wraps each of them:
Boost (Asio, Beast) only in net, OpenSSL only in crypto, operating-system headers
and calls only in platform. Prints each violation as FILE:LINE: reason and exits 1
when there is any.

usage: tools/check_layering.py [SRC_FOLDER]
"""
import os
import re
import sys

# The packages each package may include, besides itself. The order of the design:
# platform at the bottom (it takes nothing of core but the error type), then
# core, then the packages that build on them. A new package gets its line here.
ALLOWED = {
    "platform": set(),
    "core": {"platform"},
    "model": {"core"},
    "cli": {"core"},
    "crypto": {"core", "platform"},
    "plainlog": {"core", "platform"},
    "adapter": {"core", "model", "platform"},
    "process": {"core", "adapter", "platform"},
    "securestore": {"core", "platform"},
    "credentials": {"core", "crypto", "platform", "securestore"},
    "nodeconfig": {"core", "credentials", "platform", "securestore"},
    "service": {"core", "adapter", "crypto", "model", "plainlog", "process"},
    "net": {"core", "crypto", "platform"},
    "codexusage": {"core", "adapter", "crypto", "model", "net", "plainlog", "platform", "service"},
    "remote": {"core", "codexusage", "credentials", "crypto", "model", "net", "plainlog", "securestore", "service"},
    "sources": {"core", "codexusage", "credentials", "crypto", "model", "net", "nodeconfig", "plainlog", "platform",
                "remote", "securestore", "service"},
    "hook": {"core", "adapter", "cli", "model", "net", "nodeconfig", "platform", "process", "securestore"},
    "install": {"core", "adapter", "cli", "nodeconfig", "platform", "securestore"},
    "device": {"core", "adapter", "codexusage", "crypto", "firmware", "model", "plainlog", "platform", "service"},
    "firmware": {"core", "crypto", "net", "platform"},
    "peripheral": {"core", "crypto", "plainlog", "platform", "securestore"},
    "update": {"core", "crypto", "net", "plainlog", "platform", "securestore"},
    "httpapi": {"core", "adapter", "codexusage", "credentials", "crypto", "device", "model", "net", "nodeconfig", "peripheral", "plainlog",
                "platform", "remote", "securestore", "service", "sources", "update"},
    "app": None,  # wires everything together
}

# What platform may take from core: the header-only error type.
PLATFORM_FROM_CORE = {"core/error.h"}

# System headers that belong to one package.
OWNED_HEADERS = [
    (re.compile(r"^boost/"), "net", "Boost (Asio, Beast) is included only in net"),
    (re.compile(r"^openssl/"), "crypto", "OpenSSL is included only in crypto"),
    (re.compile(r"^(unistd|fcntl|poll|pwd|grp|signal|pthread|termios|dirent|dlfcn|netdb|ifaddrs|spawn|syslog|"
                r"windows|winsock2|ws2tcpip|shlobj|tlhelp32|psapi)\.h$|^(sys|netinet|arpa|net|linux|systemd)/"),
     "platform", "operating-system headers are included only in platform"),
]

# Operating-system calls and host tests that belong in platform.
OS_CALLS = re.compile(r"\b(getenv|setenv|unsetenv|putenv|localtime|localtime_r|localtime_s|gmtime|gmtime_r|gmtime_s|"
                      r"mktime|timegm|tzset|setsockopt|getsockopt|_WIN32|__linux__|__APPLE__)\b")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def strip_comments_and_strings(line, in_block):
    """The code of one line without comments, string and character literals; whether a
    block comment goes on. Raw strings are taken as ordinary ones."""
    out, i = [], 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i, in_block = end + 2, False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block, i = True, i + 2
        elif line[i] in "\"'":
            quote, j = line[i], i + 1
            while j < len(line) and line[j] != quote:
                j += 2 if line[j] == "\\" else 1
            out.append(quote * 2)
            i = j + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def check_file(path, package, problems):
    allowed = ALLOWED[package]
    in_block = False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = "%s:%d" % (path, number)
            code, in_block_after = strip_comments_and_strings(line, in_block)
            m = None if in_block else INCLUDE.match(line)
            in_block = in_block_after
            if m:
                kind, name = m.groups()
                # <core/json.h> reaches a package as surely as "core/json.h" does.
                if kind == '"' or name.split("/", 1)[0] in ALLOWED:
                    other = name.split("/", 1)[0]
                    if "/" not in name or other == package:
                        continue
                    if other not in ALLOWED:
                        problems.append("%s: includes %s of unknown package %s" % (where, name, other))
                    elif package == "platform":
                        if name not in PLATFORM_FROM_CORE:
                            problems.append("%s: platform may include only %s, not %s"
                                            % (where, ", ".join(sorted(PLATFORM_FROM_CORE)), name))
                    elif allowed is not None and other not in allowed:
                        problems.append("%s: %s may not include %s (package %s)" % (where, package, name, other))
                else:
                    for pattern, owner, reason in OWNED_HEADERS:
                        if pattern.search(name) and package != owner:
                            problems.append("%s: <%s>: %s" % (where, name, reason))
                continue
            if package != "platform":
                call = OS_CALLS.search(code)
                if call:
                    problems.append("%s: %s: operating-system calls belong in platform" % (where, call.group(1)))


def main():
    src = os.path.relpath(sys.argv[1] if len(sys.argv) > 1 else
                          os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    problems = []
    for package in sorted(os.listdir(src)):
        folder = os.path.join(src, package)
        if not os.path.isdir(folder):
            continue
        if package not in ALLOWED:
            problems.append("%s: package %s has no line in ALLOWED (tools/check_layering.py)" % (folder, package))
            continue
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".inc")):
                    check_file(os.path.join(root, name), package, problems)
    for p in problems:
        print(p)
    if problems:
        print("layering: %d violation(s)" % len(problems))
        return 1
    print("layering: every package keeps to its allowed includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
