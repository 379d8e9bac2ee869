#!/usr/bin/env python3
"""linkhost started in an 80x24 pseudo-terminal: the QR code it shows is the one a phone can use,
has its 4-module quiet zone, and is whole on the screen together with the lines a script that
runs it prints under it.

Usage: terminal_start_test.py LINKHOST WORK_DIR
"""
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

linkhost, work_parent = sys.argv[1], sys.argv[2]
ROWS, COLUMNS = 24, 80
COLOURS = "\x1b[38;5;16;48;5;231m"
ESCAPE = re.compile(r"\x1b\[[0-9;]*m")


def glyph_masks():
    """Each drawing character and the dark cells it covers, as the daemon draws them: bit
    2 * row + column of a cell two modules wide and three high (half blocks: bits 0 and 2)."""
    masks = {" ": 0, "\u2580": 0b1, "\u2584": 0b100, "\u2588": 0b111111, "\u258c": 0b010101,
             "\u2590": 0b101010}
    for mask in range(1, 63):
        if mask in (0b010101, 0b101010):
            continue
        masks.setdefault(chr(0x1FB00 + mask - 1 - (mask > 0b010101) - (mask > 0b101010)), mask)
    return masks


MASKS = glyph_masks()


def modules(lines):
    """The modules a drawn code shows, row by row (True: dark)."""
    sextants = any(ord(c) >= 0x1FB00 or c in "\u258c\u2590" for line in lines for c in line)
    width, height = (2, 3) if sextants else (1, 2)
    rows = []
    for line in lines:
        band = [[] for _ in range(height)]
        for c in line:
            mask = MASKS[c]
            if not sextants and c == "\u2588":
                mask = 0b101
            for dy in range(height):
                for dx in range(width):
                    band[dy].append(bool(mask >> (2 * dy + dx) & 1))
        rows.extend(band)
    return rows


def screen_rows(text):
    """The terminal rows a line of text takes at COLUMNS columns."""
    return max(1, -(-len(ESCAPE.sub("", text)) // COLUMNS))


def start(args):
    """linkhost in a fresh pseudo-terminal of ROWS x COLUMNS: everything it printed until it
    was quiet for a second after saying where the page is, as lines."""
    state = tempfile.mkdtemp(dir=work)
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    daemon = subprocess.Popen(
        [linkhost, "--state", state, "--listen", "127.0.0.1:0", "--vorn", "/nonexistent/vorn",
         "--qr-file", os.path.join(state, "qr.txt")] + args,
        stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    out = b""
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if not ready:
                if b"web listening on" in out:
                    break
                continue
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    finally:
        daemon.send_signal(signal.SIGTERM)
        try:
            daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
        os.close(master)
    text = out.decode("utf-8", errors="replace")
    assert "web listening on" in text, text
    return text.replace("\r\n", "\n").split("\n")


def codes(lines):
    """The QR codes drawn in `lines`: (index of the code's first line, its lines without the
    colour escapes)."""
    found, at = [], None
    for i, line in enumerate(lines):
        if COLOURS in line:
            if at is None:
                at = i
                found.append((i, []))
            found[-1][1].append(ESCAPE.sub("", line))
        else:
            at = None
    return found


def check_quiet_zone(drawn):
    grid = modules(drawn)
    dark_rows = [y for y, row in enumerate(grid) if any(row)]
    dark_columns = [x for x in range(len(grid[0])) if any(row[x] for row in grid)]
    assert dark_rows and dark_columns, "an empty code"
    top, bottom = dark_rows[0], len(grid) - 1 - dark_rows[-1]
    left, right = dark_columns[0], len(grid[0]) - 1 - dark_columns[-1]
    # The finder patterns make the first and last rows and columns of the code dark: the light
    # border around them is the quiet zone.
    assert min(top, bottom, left, right) >= 4, f"quiet zone {top} {bottom} {left} {right}"


def check_fits(lines, script_lines, text_start):
    """The last code, what the daemon printed under it, `script_lines` lines a script adds and
    the cursor's line fit in ROWS rows; every line of the code fits in COLUMNS columns."""
    first, drawn = codes(lines)[-1]
    assert lines[first - 1].startswith(text_start), lines[first - 1]
    for line in drawn:
        assert len(line) <= COLUMNS, f"{len(line)} columns"
    check_quiet_zone(drawn)
    under = [line for line in lines[first + len(drawn):] if line]
    used = len(drawn) + sum(screen_rows(line) for line in under) + script_lines + 1
    assert used <= ROWS, f"{used} rows: {len(drawn)} of code, then {under}"


work = tempfile.mkdtemp(prefix="terminal-start-", dir=work_parent)
try:
    # The page on loopback: only this machine reaches it, so the code is the payload's, with
    # room for scripts/run's three lines under it.
    lines = start(["--web", "127.0.0.1:0"])
    assert len(codes(lines)) == 1, lines
    assert any("(this machine only)" in line for line in lines), lines
    check_fits(lines, 3, '{"v":')

    # The page named by an address phones reach: its pairing address is the code, with room for
    # scripts/run's line under it.
    lines = start(["--web", "127.0.0.1:0", "--web-url", "https://phone.example.org/"])
    assert len(codes(lines)) == 1, lines
    check_fits(lines, 1, "https://phone.example.org/#p=")

    # Both when asked, each with its quiet zone.
    lines = start(["--web", "127.0.0.1:0", "--qr", "both"])
    both = codes(lines)
    assert len(both) == 2, lines
    assert lines[both[0][0] - 1].startswith('{"v":')
    assert re.match(r"http://127\.0\.0\.1:\d+/#p=", lines[both[1][0] - 1]), lines[both[1][0] - 1]
    for _, drawn in both:
        check_quiet_zone(drawn)
    print("ok")
finally:
    shutil.rmtree(work, ignore_errors=True)
