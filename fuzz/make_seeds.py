#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from the cases the unit tests cover.

The byte layout of each target's input is described at the top of its source.
Run from anywhere: python3 fuzz/make_seeds.py
"""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def s8(b):
    return sum(b) & 0xFF


def u16(v):
    return struct.pack("<H", v)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# --- reply_path ---
# Actions: op, op data, timing, cuts.
def good(ack=0, timing=0):
    return [0x01, ack, timing]


def raw(bs, timing=0, op=0x02):
    return [op, len(bs)] + list(bs) + [timing]


def silent():
    return [0x00, 0x00]


def coded(code, ack, timing=0):
    return [0x07, code, ack, timing]


BAD_SUM = [0x07, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00]  # right sum is 0x88
VALID_3 = [0x03, 0x80, 0x83]


def whole(header_index, actions, fast=False, interrupt=None, sigterm=False):
    flags = (header_index << 2) | (1 if fast else 0)
    data = []
    if interrupt is not None:
        flags |= 0x20 | (0x40 if sigterm else 0)
        data += list(u16(interrupt))
    return [flags] + data + actions


def direct(command, delay, transactions, label=True, fast=False):
    """transactions: list of (payload, actions)."""
    flags = 0x02 | (0x04 if label else 0) | (1 if fast else 0)
    data = [flags] + list(u16(command)) + list(u16(delay)) + [len(transactions) - 1]
    for payload, actions in transactions:
        data += list(payload) + actions
    return data


BLOCK = [0x44, 0x00, 0x00, 0x00] + [0x5A] * 64
R = "reply_path"
# Header sizes by index: missing, empty, 1, 60, 61, 124, 200, 300 bytes.
write(R, "example-3-blocks", whole(6, good() * 4))
write(R, "example-3-blocks-fast", whole(6, good() * 4, fast=True))
write(R, "one-block-6-bytes", whole(0, good()))
write(R, "64-and-65-bytes", whole(4, good() * 2))
write(R, "short-valid-reply-03-80-83", whole(0, raw(VALID_3)))
write(R, "direct-03-80-83-is-valid", direct(0x4918, 20, [(BLOCK, raw(VALID_3))]))
write(R, "first-byte-01", direct(0x4918, 20, [(BLOCK, raw([0x01, 0x00]) + raw([0x01]))]))
write(R, "first-byte-80", direct(0x4918, 20, [(BLOCK, raw([0x80] + [0] * 127))]))
write(R, "bad-sum-then-valid-on-third-try",
      direct(0x4918, 20, [(BLOCK, raw(BAD_SUM) * 2 + good())]))
write(R, "bad-sum-100-tries", whole(0, raw(BAD_SUM) * 100, fast=True))
write(R, "silent-100-tries", whole(0, silent() * 100))
write(R, "too-long-reply", whole(0, [0x09, 0x00, 0x00, 0x42, 0x00] + good()))
write(R, "refused-invalid-data", whole(5, good() + good(ack=2)))
write(R, "refused-unknown-ack", whole(0, good(ack=4)))
write(R, "wrong-reply-code", whole(0, coded(0x81, 0)))
write(R, "reply-in-four-pieces", whole(0, [0x31, 0x00, 0x08, 1, 2, 3]))
write(R, "reply-in-two-pieces-1500ms-apart", whole(0, [0x11, 0x00, 0x18, 3]))
write(R, "slow-bytes", whole(0, [0x01, 0x00, 0x60]))
write(R, "late-reply-lands-in-next-try", whole(0, [0x01, 0x00, 0x07] + good()))
write(R, "hang-up-mid-reply", whole(0, raw([0x07, 0x80, 0x01], op=0x05)))
write(R, "hang-up-mid-block", whole(6, good() + silent()[:1] + [0x80]))
write(R, "hang-up-after-valid-reply", whole(4, good(timing=0x80)))
write(R, "flood", whole(0, [0x04, 0xFF, 0xFF, 0xAA, 0x55, 0x00], fast=True))
write(R, "flood-slow-mode", whole(0, [0x04, 0xA0, 0x00, 0x07, 0x80, 0x00]))
write(R, "summed-frame-any-code", whole(0, [0x06, 0x05, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00]))
write(R, "interrupt-sigint-at-20ms", whole(6, good() * 4, interrupt=1))
write(R, "interrupt-sigterm-at-1200ms", whole(6, good() * 4, interrupt=60, sigterm=True))
write(R, "interrupt-before-first-block", whole(0, good(), interrupt=0))
write(R, "interrupt-during-silence", whole(0, silent() * 100, interrupt=2000))
write(R, "frame-length-5", direct(0x0518, 20, [([], good())]))
write(R, "frame-length-127", direct(0x7F18, 0, [([1] * 122, good())], label=False))
write(R, "frame-length-4-sends-nothing", direct(0x0418, 20, [([], [])]))
write(R, "frame-length-negative", direct(0xC918, 20, [([], [])]))
write(R, "three-transactions-sequence",
      direct(0x4918, 20, [(BLOCK, good()), (BLOCK, raw(BAD_SUM) + good()), (BLOCK, silent())]))
# Found by fuzzing: a hang-up in one transaction, then another on the gone
# line, whose checksum byte covers only what the line took.
write(R, "hang-up-then-next-transaction",
      base64.b64decode("BhgFFAB67wAAAAAAAAAH////AQAA"))
# Found by fuzzing: bytes trickling in during all 10 reads of a try, so each
# read is followed by its pause (10 of them, not the silent line's 9).
write(R, "bytes-in-all-ten-reads", base64.b64decode(
    "AP//DJGeDwBgYAAADAwMBhgFehQMDAwMDAwMDAwMDAwMDPsMAHoMDAwMDAwMDAwMDAwM////////"
    "////////////////////////////Bu8UehgFFAB67wAAAAAAAAAlBwAAGAUAAAAAAAAAB////wwM"
    "DAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDP8C"
    "AAA="))

# --- image_assembly ---
# flags: bits 0-1 header, 2-3 footer (0 missing, 1 empty, 2 content, 3 folder),
# bit 4 leftover temporary file, bit 5 image name is a folder, bit 6 whole run,
# bit 7 an old image; then the two sizes (16 bits; high bit: near the limit).
I = "image_assembly"
MISSING, EMPTY, CONTENT, FOLDER = range(4)


def image(header, footer, hsize=0, fsize=0, extra=0, seed=b"\x01\x02\x03"):
    return [header | (footer << 2) | extra] + list(u16(hsize)) + list(u16(fsize)) + list(seed)


write(I, "both-missing", image(MISSING, MISSING))
write(I, "header-10-no-footer", image(CONTENT, MISSING, 10))
write(I, "header-300-prefix-2e-01", image(CONTENT, MISSING, 300))
write(I, "empty-footer", image(CONTENT, EMPTY, 100))
write(I, "both-present-152", image(CONTENT, CONTENT, 100, 50, extra=0x40))
write(I, "exactly-32000", image(CONTENT, MISSING, 31996))
write(I, "32001", image(CONTENT, MISSING, 31997))
write(I, "exactly-32000-both-whole-run", image(CONTENT, CONTENT, 16000, 0x8000, extra=0x40))
write(I, "32001-both-whole-run", image(CONTENT, CONTENT, 16000, 0x8001, extra=0x40))
write(I, "header-folder", image(FOLDER, CONTENT, 0, 10, extra=0x80))
write(I, "footer-folder-whole-run", image(CONTENT, FOLDER, 10, extra=0xC0))
write(I, "image-name-is-a-folder", image(CONTENT, CONTENT, 5, 5, extra=0x20))
write(I, "leftover-temporary", image(CONTENT, CONTENT, 5, 5, extra=0x90))
write(I, "leftover-temporary-too-large", image(CONTENT, CONTENT, 30000, 3000, extra=0x90))

# --- station_commands ---
# The number of slots (1 + byte mod 64), the size of the pieces standard
# input comes in (1 + byte), then standard input, also typed on the board.
C = "station_commands"


def commands(slots, piece, text):
    return [slots - 1, piece - 1] + list(text)


write(C, "names-and-clear", commands(8, 3, b"S5\nclear S6\r\n\n  b7 \nclear\nclear clear\n"))
write(C, "unknown-and-no-line-feed", commands(8, 1, b"nope\nclear S99\nS7"))
write(C, "runaway-line", commands(2, 100, b"x" * 300 + b"\nCOM3\n"))
write(C, "line-at-the-limit", commands(2, 7, b" " * 256 + b"\n" + b"b" * 257 + b"\n"))
write(C, "keys-and-typing", commands(64, 1, b"12z:S40\r:clear S41\n:ab\x7f\x7f\x1b[A\x1bOP:x\x15b7\r"))
write(C, "control-bytes", commands(3, 2, b"\x00\x1b[2J\r\n\xc3\xa4\n\tb7\t\n"))
# The top bit of the first byte: a station with scans (--next scan).
write(C, "scans", [0x80 | 7, 4] + list(b"SN-0001\nS5 SN-0002\nreload SN-0001\nS9 X\nSN 1\n"
                                       b"clear S6\nstop\n1234\r:S5 X\r" + b"Y" * 70 + b"\n"))

# --- chain_verifier ---
# First byte's low bit: 0, a record file as it is; 1, the number of records
# (1 + byte mod 32) of a file chained as the loader chains it, then pairs of
# an edit (0 remove, 1 copy, 2 swap, 3 move to the end, 4 change a byte,
# 5 put in a line feed, 6 take one out, 7 cut) and its 16-bit argument.
import hashlib

V = "chain_verifier"


def chained(bodies, start=b""):
    lines, before = [], start
    for body in bodies:
        prev = hashlib.sha256(before).hexdigest().encode()
        line = body[:-1] + b',"prev":"' + prev + b'"}'
        lines.append(line)
        before = line
    return lines


def records(n):
    return [b'{"schema":1,"host":"h","unit":%d}' % i for i in range(1, n + 1)]


whole = chained(records(4))
write(V, "whole", [0] + list(b"\n".join(whole) + b"\n"))
write(V, "before-the-chain", [0] + list(b'{"old":1}\nnot a record\n' + b"\n".join(
    chained(records(3), b"not a record")) + b"\n"))
write(V, "cut-last-line", [0] + list(b"\n".join(whole)[:-7]))
write(V, "swapped", [0] + list(b"\n".join([whole[0], whole[2], whole[1], whole[3]]) + b"\n"))
write(V, "signed-looking", [0] + list(whole[0][:-1] + b',"sig":"' + b"A" * 86 + b'=="}\n'))


def edits(n, *pairs):
    out = [1, n - 1]
    for op, arg in pairs:
        out += [op] + list(u16(arg))
    return out


write(V, "untouched", edits(8))
write(V, "removed", edits(8, (0, 3)))
write(V, "copied", edits(8, (1, 1 + 7 * 4)))
write(V, "swapped-back", edits(8, (2, 3), (2, 3)))
write(V, "moved-to-end", edits(8, (3, 1)))
write(V, "byte-changed", edits(8, (4, 300)))
write(V, "line-split-and-joined", edits(8, (5, 200), (6, 199)))
write(V, "cut", edits(8, (7, 500)))
