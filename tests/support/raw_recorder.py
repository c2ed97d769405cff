"""Runs inside a terminal emulator: puts the terminal in raw mode and appends every byte it receives to a file, so
a test sees exactly what a paste delivered. Touches `<file>.ready` once it is reading."""
import os
import sys
import termios
import tty


def main():
    out_path = sys.argv[1]
    fd = sys.stdin.fileno()
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        with open(out_path, "ab", buffering=0) as out:
            open(out_path + ".ready", "w").close()
            while True:
                data = os.read(fd, 4096)
                if not data:
                    break
                out.write(data)
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


if __name__ == "__main__":
    main()
