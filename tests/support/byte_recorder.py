"""Runs inside a terminal for the paste matrix: puts the terminal in raw mode and appends every byte it receives to a
file, unchanged, so a stray control character (0x16 from a Control+V, an escape sequence) shows.

    byte_recorder.py OUTPUT_FILE     (the file is created once raw mode is on: its existence means "ready")
"""
import os
import sys
import termios
import tty


def main():
    path = sys.argv[1]
    fd = sys.stdin.fileno()
    tty.setraw(fd)
    with open(path + ".part", "wb") as out:
        pass
    os.rename(path + ".part", path)
    with open(path, "ab", buffering=0) as out:
        while True:
            data = os.read(fd, 4096)
            if not data:
                return
            out.write(data)


if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, termios.error):
        pass
