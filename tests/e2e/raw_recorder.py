"""Runs inside a terminal for the end-to-end tests: prints a line the test can
select, puts the terminal in raw mode (so a control character arrives as the
byte it is, unseen by any line discipline) and appends every byte it
receives to a file. The file appears once raw mode is on.

usage: raw_recorder.py OUTPUT LINE"""

import os
import sys
import tty

output, line = sys.argv[1], sys.argv[2]
sys.stdout.write(line + "\r\n")
sys.stdout.flush()
tty.setraw(0)
with open(output, "ab", buffering=0) as f:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        f.write(data)
