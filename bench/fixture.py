#!/usr/bin/env python3
"""Builds the benchmark's fixture tree.

    fixture.py ROOT BIG_BYTES

ROOT/small.bin   4 KiB of random bytes
ROOT/big.bin     BIG_BYTES bytes (a random 1 MiB block repeated; real data,
                 not a sparse file, so reads go through the page cache)
ROOT/d10000/     10,000 small files
ROOT/d100/       100 small files
ROOT/up/         empty: the upload target
"""
import os
import sys


def fill_dir(path, count):
    os.makedirs(path, exist_ok=True)
    for i in range(count):
        # Varying sizes so listings show varied size columns.
        with open(os.path.join(path, f"entry-{i:05d}.txt"), "wb") as f:
            f.write(b"x" * (i % 977))


def main():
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
