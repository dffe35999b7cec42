#!/usr/bin/python3
"""Writes a gzip-compressed tar archive from a JSON list of entries:
{"name", "type": "file" | "dir" | "symlink" | "hardlink" | "fifo" | "chardev",
"content", "target", "mode"}. Used to make archives that a tar command would not write, such as
entries that lead out of the folder they are unpacked into.

Usage: make_archive.py <out.tar.gz> <entries.json>
"""
import io
import json
import sys
import tarfile


def main():
    out, entries_file = sys.argv[1], sys.argv[2]
    with open(entries_file) as f:
        entries = json.load(f)
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mode = int(e.get("mode", "755" if e.get("type") == "dir" else "644"), 8)
            kind = e.get("type", "file")
            data = None
            if kind == "dir":
                info.type = tarfile.DIRTYPE
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = e["target"]
            elif kind == "hardlink":
                info.type = tarfile.LNKTYPE
                info.linkname = e["target"]
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
            elif kind == "chardev":
                info.type = tarfile.CHRTYPE
                info.devmajor, info.devminor = 1, 3
            else:
                data = e.get("content", "").encode("utf-8")
                info.size = len(data)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)


if __name__ == "__main__":
    main()
