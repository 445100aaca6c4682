#!/usr/bin/env python3
"""Reads a debug report archive the way a developer's tools do, with nothing of the runtime's.

Arguments: the archive's ZIP files in part order. Each must test clean and hold one stored
entry; their data joined is decompressed by the zstd command and read by tarfile. Prints one
line per member: name, octal mode, size and the bytes in hex, tab-separated. Exits 1 on any
fault, with the reason on stderr.
"""
import io
import subprocess
import sys
import tarfile
import zipfile


def main(paths):
    stream = b""
    for path in paths:
        with zipfile.ZipFile(path) as z:
            if z.testzip() is not None:
                sys.exit(f"{path}: bad CRC")
            infos = z.infolist()
            if len(infos) != 1 or infos[0].compress_type != zipfile.ZIP_STORED:
                sys.exit(f"{path}: not one stored entry")
            print(f"entry\t{infos[0].filename}")
            stream += z.read(infos[0])
    tar = subprocess.run(["zstd", "-d", "-c", "-q"], input=stream, capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(tar), mode="r:") as t:
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else b""
            print(f"member\t{m.name}\t{m.mode:o}\t{m.size}\t{data.hex()}")


if __name__ == "__main__":
    main(sys.argv[1:])
