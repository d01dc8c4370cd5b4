#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The package test's dpkg database, as one tar file: the entries of this machine's
/var/lib/dpkg for the packages the test needs (the essential ones, the ones named, and all
they depend on), taken so that an apt or dpkg run at the same moment cannot break or tear it.

    dpkgdatabase.py OUTPUT.tar PACKAGE...

dpkg replaces its status file by a rename, so one read of it is whole; the info files of the
packages it names are read after it, and the status file is read again: when it changed in
between, or an info file it names went missing, the whole copy is taken again."""

import io
import os
import re
import sys
import tarfile
import time

# dpkg's own variable for its database folder.
DPKG = os.environ.get("DPKG_ADMINDIR", "/var/lib/dpkg")
ATTEMPTS = 20
# The maintainer scripts among the info files.
executable = set()


def stanzas(text):
    """The status file's entries: (fields, the entry's text)."""
    for block in text.split("\n\n"):
        if not block.strip():
            continue
        fields = {}
        key = None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        yield fields, block.strip("\n") + "\n"


def names(relation):
    """Each alternative group of a Depends field, as lists of package names."""
    groups = []
    for group in relation.split(","):
        alts = [re.split(r"[\s(:\[]", a.strip(), maxsplit=1)[0] for a in group.split("|")]
        alts = [a for a in alts if a]
        if alts:
            groups.append(alts)
    return groups


def select(entries, wanted):
    """The installed packages: the essential ones, the wanted ones, and their dependencies."""
    installed = {}
    provides = {}
    for fields, text in entries:
        if fields.get("Status", "").split()[-1:] != ["installed"]:
            continue
        name = fields["Package"]
        installed[name] = (fields, text)
        for virtual in names(fields.get("Provides", "")):
            provides.setdefault(virtual[0], []).append(name)
    queue = [n for n, (f, _) in installed.items() if f.get("Essential") == "yes"]
    queue += [n for n in wanted if n in installed]
    chosen = set()
    while queue:
        name = queue.pop()
        if name in chosen:
            continue
        chosen.add(name)
        fields = installed[name][0]
        for field in ("Pre-Depends", "Depends"):
            for alts in names(fields.get(field, "")):
                for alt in alts:
                    found = [alt] if alt in installed else provides.get(alt, [])
                    if found:
                        queue.extend(found)
                        break
    return {n: installed[n] for n in chosen}


def read(path):
    with open(path, "rb") as f:
        return f.read()


def snapshot(wanted):
    """The files of the database, by name within dpkg/; None when it changed while read."""
    status = read(f"{DPKG}/status")
    chosen = select(stanzas(status.decode()), wanted)
    files = {"status": "".join(text + "\n" for _, text in sorted(chosen.values(),
                                                                key=lambda e: e[0]["Package"])).encode()}
    info = os.listdir(f"{DPKG}/info")
    executable.clear()
    for name, (fields, _) in chosen.items():
        prefixes = (f"{name}.", f"{name}:{fields.get('Architecture', '')}.")
        mine = [f for f in info if f.startswith(prefixes)]
        if not any(f.endswith(".list") for f in mine):
            return None
        for f in mine:
            try:
                files[f"info/{f}"] = read(f"{DPKG}/info/{f}")
                if os.stat(f"{DPKG}/info/{f}").st_mode & 0o100:
                    executable.add(f"info/{f}")
            except FileNotFoundError:
                return None
    # Diversions of the packages taken, and the local ones (by ":"): three lines each.
    lines = read(f"{DPKG}/diversions").decode().splitlines() if os.path.exists(f"{DPKG}/diversions") else []
    kept = []
    for i in range(0, len(lines) - 2, 3):
        if lines[i + 2] == ":" or lines[i + 2] in chosen:
            kept += lines[i:i + 3]
    files["diversions"] = "".join(line + "\n" for line in kept).encode()
    for name in ("statoverride", "arch", "cmethopt"):
        if os.path.exists(f"{DPKG}/{name}"):
            files[name] = read(f"{DPKG}/{name}")
    # The trigger interests of the packages taken; no trigger is pending.
    # dpkg writes a file anew beside it (NAME.new, NAME-new) and renames it over the old one:
    # such a file is gone the next moment, and a file listed may be gone before it is read.
    for name in os.listdir(f"{DPKG}/triggers"):
        if name in ("Lock", "Unincorp") or name.endswith((".new", "-new", ".old", "-old")):
            continue
        try:
            text = read(f"{DPKG}/triggers/{name}").decode().splitlines()
        except FileNotFoundError:
            return None
        if name == "File":
            text = [l for l in text if l.split()[-1].split("/")[0] in chosen]
        else:
            text = [l for l in text if l.split("/")[0] in chosen]
        files[f"triggers/{name}"] = "".join(l + "\n" for l in text).encode()
    files["triggers/Unincorp"] = b""
    files["available"] = b""
    if read(f"{DPKG}/status") != status:
        return None
    return files


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: dpkgdatabase.py OUTPUT.tar PACKAGE...")
    output, wanted = sys.argv[1], sys.argv[2:]
    for attempt in range(ATTEMPTS):
        files = snapshot(wanted)
        if files is not None:
            break
        time.sleep(0.5)
    else:
        sys.exit(f"dpkgdatabase: {DPKG} changed during each of {ATTEMPTS} copies; run the build again when apt or dpkg is done")
    missing = [n for n in wanted if f"info/{n}.list" not in files and not any(
        k.startswith(f"info/{n}:") and k.endswith(".list") for k in files)]
    if missing:
        sys.exit(f"dpkgdatabase: not installed here: {' '.join(missing)} (tools/install-deps)")
    temporary = output + ".part"
    with tarfile.open(temporary, "w") as tar:
        for folder in ("dpkg", "dpkg/info", "dpkg/triggers", "dpkg/updates", "dpkg/alternatives"):
            entry = tarfile.TarInfo(folder)
            entry.type, entry.mode = tarfile.DIRTYPE, 0o755
            tar.addfile(entry)
        for name, data in sorted(files.items()):
            entry = tarfile.TarInfo(f"dpkg/{name}")
            entry.size, entry.mode = len(data), 0o755 if name in executable else 0o644
            tar.addfile(entry, io.BytesIO(data))
        # update-alternatives' own records, for the maintainer scripts that call it.
        alternatives = f"{DPKG}/alternatives"
        for name in sorted(os.listdir(alternatives)):
            try:
                data = read(f"{alternatives}/{name}")
            except (FileNotFoundError, IsADirectoryError):
                continue
            entry = tarfile.TarInfo(f"dpkg/alternatives/{name}")
            entry.size, entry.mode = len(data), 0o644
            tar.addfile(entry, io.BytesIO(data))
    os.replace(temporary, output)
    print(f"dpkgdatabase: {output}: {sum(1 for n in files if n.endswith('.list'))} packages")


if __name__ == "__main__":
    main()
