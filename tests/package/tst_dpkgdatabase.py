#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""dpkgdatabase.py on a dpkg database of its own (DPKG_ADMINDIR): which entries it takes,
and that a copy taken while the database changes under it is whole, every package of its
status file with its file list.

    tst_dpkgdatabase.py DPKGDATABASE_PY"""

import os
import subprocess
import sys
import tarfile
import tempfile
import threading

failed = 0


def check(description, condition):
    global failed
    print(("PASS: " if condition else "FAIL: ") + description)
    failed += 0 if condition else 1


def entry(name, status="install ok installed", **fields):
    lines = [f"Package: {name}", f"Status: {status}", "Architecture: amd64", "Version: 1"]
    lines += [f"{k.replace('_', '-')}: {v}" for k, v in fields.items()]
    return "\n".join(lines) + "\n"


def write(path, text, mode=0o644):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.chmod(path + ".new", mode)
    os.replace(path + ".new", path)


def run(script, admin, output, *wanted):
    return subprocess.run([sys.executable, script, output, *wanted], env=dict(os.environ, DPKG_ADMINDIR=admin),
                          capture_output=True, text=True)


# Runs the script with one more name in its first listing of the trigger folder: a file that
# is gone by the time it is read, as when dpkg renames its new file over the old one.
VANISHING = """import os, runpy, sys
listdir = os.listdir
gone = [sys.argv.pop(2)]
def listing(path):
    names = listdir(path)
    if path.endswith("/triggers") and gone:
        names.append(gone.pop())
    return names
os.listdir = listing
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_with_vanishing(script, admin, output, name, *wanted):
    return subprocess.run([sys.executable, "-c", VANISHING, script, name, output, *wanted],
                          env=dict(os.environ, DPKG_ADMINDIR=admin), capture_output=True, text=True)


def contents(output):
    with tarfile.open(output) as tar:
        files = {m.name[len("dpkg/"):]: m for m in tar.getmembers() if m.isfile()}
        status = tar.extractfile("dpkg/status").read().decode()
        trigger = tar.extractfile("dpkg/triggers/File").read().decode()
        diversions = tar.extractfile("dpkg/diversions").read().decode()
    packages = {line.split(": ", 1)[1] for line in status.splitlines() if line.startswith("Package: ")}
    return files, packages, trigger, diversions


def main():
    script = sys.argv[1]
    with tempfile.TemporaryDirectory() as admin:
        for folder in ("info", "triggers", "updates", "alternatives"):
            os.mkdir(f"{admin}/{folder}")
        base = [
            entry("ess", Essential="yes"),
            entry("app", Depends="churn | lib (>= 1), virt"),
            entry("lib", Pre_Depends="ess"),
            entry("prov", Provides="virt (= 1)"),
            entry("unrelated", Depends="lib"),
            entry("removed", status="deinstall ok config-files"),
        ]
        write(f"{admin}/status", "\n".join(base))
        for name in ("ess", "app", "lib", "prov", "unrelated"):
            write(f"{admin}/info/{name}.list", f"/usr/share/doc/{name}\n")
        write(f"{admin}/info/app.postinst", "#!/bin/sh\n", 0o755)
        write(f"{admin}/info/removed.conffiles", "/etc/removed\n")
        write(f"{admin}/triggers/File", "/usr/share/app app/noawait\n/usr/share/other unrelated\n")
        write(f"{admin}/triggers/ldconfig", "lib\nunrelated/noawait\n")
        write(f"{admin}/diversions", "/a\n/a.distrib\nunrelated\n/b\n/b.local\n:\n")

        output = f"{admin}/out.tar"
        result = run(script, admin, output, "app")
        check("a copy of a database at rest: exit 0", result.returncode == 0)
        files, packages, trigger, diversions = contents(output)
        check("the essential package, the one named, and what it depends on (an alternative, a "
              "virtual package's provider), and no other", packages == {"ess", "app", "lib", "prov"})
        check("their info files, a maintainer script executable",
              {"info/ess.list", "info/app.list", "info/lib.list", "info/prov.list", "info/app.postinst"}
              <= set(files) and "info/unrelated.list" not in files and "info/removed.conffiles" not in files
              and files["info/app.postinst"].mode == 0o755)
        check("the trigger interests and diversions of the packages taken, and local diversions",
              trigger == "/usr/share/app app/noawait\n" and diversions == "/b\n/b.local\n:\n")
        for name in ("File.new", "ldconfig-old", "gone"):
            result = run_with_vanishing(script, admin, output, name, "app")
            files, packages, trigger, _ = contents(output) if result.returncode == 0 else ({}, set(), "", "")
            check(f"a trigger file {name} listed and gone when read: a whole copy",
                  result.returncode == 0 and packages == {"ess", "app", "lib", "prov"}
                  and trigger == "/usr/share/app app/noawait\n" and f"triggers/{name}" not in files)
        result = run(script, admin, output, "app", "absent")
        check("a package named that is not installed fails the copy, naming it",
              result.returncode != 0 and "absent" in result.stderr)

        # A dpkg at work: "churn", the first alternative of app's dependency, installed and
        # removed again and again, its status entry and file list coming and going apart, and
        # the trigger interests written anew beside their file and renamed over it.
        stop = threading.Event()

        def churn():
            while not stop.is_set():
                write(f"{admin}/triggers/File", "/usr/share/app app/noawait\n/usr/share/other unrelated\n")
                write(f"{admin}/info/churn.list", "/usr/share/doc/churn\n")
                write(f"{admin}/status", "\n".join(base + [entry("churn")]))
                write(f"{admin}/status", "\n".join(base))
                os.unlink(f"{admin}/info/churn.list")

        worker = threading.Thread(target=churn)
        worker.start()
        copies = torn = failures = 0
        try:
            for _ in range(50):
                result = run(script, admin, output, "app")
                if result.returncode != 0:
                    failures += 1
                    continue
                copies += 1
                files, packages, _, _ = contents(output)
                torn += any(f"info/{p}.list" not in files for p in packages)
        finally:
            stop.set()
            worker.join()
        print(f"  {copies} copies while the database changed ({failures} gave up), {torn} torn")
        check("every copy taken while the database changes is whole", copies > 0 and torn == 0)
    print(f"tst_dpkgdatabase: {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
