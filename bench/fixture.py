#!/usr/bin/env python3
"""Builds the benchmark's fixture tree.

    fixture.py ROOT BIG_BYTES

ROOT/small.bin   4 KiB of random bytes
ROOT/big.bin     BIG_BYTES bytes (a random 1 MiB block repeated; real data,
                 not a sparse file, so reads go through the page cache)
ROOT/d10000/     10,000 small files
ROOT/d100/       100 small files
ROOT/up/         empty: the upload target

    fixture.py --scale DIR

DIR/e100000/, DIR/e1000000/   100,000 and 1,000,000 files, named in turn
                 "file_000123_data.bin" and "File 000123 é文件.txt", of
                 varied small sizes. Made once: a directory that is already
                 complete (DIR/eN.done exists) is kept as it is.
"""
import os
import shutil
import sys


def fill_dir(path, count):
    os.makedirs(path, exist_ok=True)
    for i in range(count):
        # Varying sizes so listings show varied size columns.
        with open(os.path.join(path, f"entry-{i:05d}.txt"), "wb") as f:
            f.write(b"x" * (i % 977))


def scale_dir(parent, count):
    final = os.path.join(parent, f"e{count}")
    done = final + ".done"
    if os.path.exists(done):
        return
    partial = final + ".partial"
    if os.path.exists(partial):
        shutil.rmtree(partial)
    os.makedirs(partial)
    for i in range(count):
        name = f"file_{i:06d}_data.bin" if i % 2 == 0 else f"File {i:06d} é文件.txt"
        fd = os.open(os.path.join(partial, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.ftruncate(fd, (i * 7919) % 65521)
        os.close(fd)
    if os.path.exists(final):
        shutil.rmtree(final)
    os.rename(partial, final)
    open(done, "w").close()


def main():
    if sys.argv[1] == "--scale":
        os.makedirs(sys.argv[2], exist_ok=True)
        for count in (100000, 1000000):
            scale_dir(sys.argv[2], count)
        return
    root, big = sys.argv[1], int(sys.argv[2])
    os.makedirs(os.path.join(root, "up"), exist_ok=True)
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(os.urandom(4096))
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        left = big
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    fill_dir(os.path.join(root, "d10000"), 10000)
    fill_dir(os.path.join(root, "d100"), 100)


if __name__ == "__main__":
    main()
