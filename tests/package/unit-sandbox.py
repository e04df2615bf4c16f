#!/usr/bin/python3
"""Runs a command under the process-level parts of a systemd unit's sandbox, for machines where
systemd does not run the tests: the unit's UMask=, MemoryDenyWriteExecute= (the kernel's own
rule, PR_SET_MDWE), and SystemCallFilter= with SystemCallErrorNumber= and
RestrictAddressFamilies= as a seccomp filter built from systemd's own lists (systemd-analyze
syscall-filter). NoNewPrivileges= and CapabilityBoundingSet= are setpriv's part, before this.

    unit-sandbox.py UNIT -- PROGRAM [ARGUMENT ...]
"""
import ctypes
import errno
import os
import socket
import subprocess
import sys

import seccomp

PR_SET_MDWE = 65
PR_MDWE_REFUSE_EXEC_GAIN = 1


def service_settings(unit):
    settings = {}
    section = None
    with open(unit) as lines:
        for line in lines:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def syscall_groups():
    """Every group systemd knows, as group -> names and @subgroups."""
    text = subprocess.run(["systemd-analyze", "syscall-filter"], check=True,
                          capture_output=True, text=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    calls = set()
    for name in names:
        calls |= expand(groups[name], groups) if name.startswith("@") else {name}
    return calls


def main():
    unit, argv = sys.argv[1], sys.argv[sys.argv.index("--") + 1:]
    settings = service_settings(unit)

    if "UMask" in settings:
        os.umask(int(settings["UMask"][-1], 8))

    if settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0:
            sys.exit("unit-sandbox: the kernel refuses PR_SET_MDWE: "
                     + os.strerror(ctypes.get_errno()))

    filters = settings.get("SystemCallFilter", [])
    if filters:
        groups = syscall_groups()
        allowed = set()
        for value in filters:
            if value.startswith("~"):
                allowed -= expand(value[1:].split(), groups)
            else:
                allowed |= expand(value.split(), groups)
        code = settings.get("SystemCallErrorNumber", ["EPERM"])[-1]
        denied = seccomp.ERRNO(getattr(errno, code))
        families = settings.get("RestrictAddressFamilies", [])
        rules = seccomp.SyscallFilter(denied)
        if families:
            allowed.discard("socket")
            for family in families[-1].split():
                rules.add_rule(seccomp.ALLOW, "socket",
                               seccomp.Arg(0, seccomp.EQ, getattr(socket, family)))
        for call in sorted(allowed):
            try:
                rules.add_rule(seccomp.ALLOW, call)
            except (RuntimeError, ValueError):
                pass  # a name this architecture has no call for
        # The exec below needs no more than the program itself will.
        rules.add_rule(seccomp.ALLOW, "execve")
        rules.load()

    os.execv(argv[0], argv)


main()
