"""Paste matrix: real terminals, toolkits and browsers under one Xvfb and one window manager, each receiving text
through Tarnwick's own paste path (the built paste tool), compared byte for byte under several keyboard layouts.
The matrix is printed whatever happens; any cell that is not "ok" fails the suite."""
import os
import sys
import unittest

from support import harness
from support.paste_matrix import LAYOUTS, PasteMatrix, format_matrix

# Every layout for every client: each reads the paste key its own way (toolkit accelerators by keysym, xterm
# translations, st's and kitty's key tables, Chromium by the key's place on the keyboard).
ALL_LAYOUTS = list(LAYOUTS)
ROWS = [
    ("xterm", ALL_LAYOUTS),
    ("uxterm", ALL_LAYOUTS),
    ("rxvt-unicode", ALL_LAYOUTS),
    ("st", ALL_LAYOUTS),
    ("xfce4-terminal", ALL_LAYOUTS),
    ("kitty", ALL_LAYOUTS),
    ("gtk-entry", ALL_LAYOUTS),
    ("gtk-textview", ALL_LAYOUTS),
    ("qt-lineedit", ALL_LAYOUTS),
    ("chromium", ALL_LAYOUTS),
    ("firefox", ALL_LAYOUTS),
]


class PasteMatrixTest(unittest.TestCase):
    def test_every_application_receives_the_exact_text_under_every_layout(self):
        results = []
        with PasteMatrix(os.environ["TARNWICK_PASTE_TOOL"]) as matrix:
            for app_name, layouts in ROWS:
                for layout in layouts:
                    results.append(matrix.run_cell(matrix.apps[app_name], layout))
        table = format_matrix(results, ALL_LAYOUTS)
        print("\n" + table, file=sys.stderr)
        bad = [f"{r.app} / {r.layout}: {r.verdict()}" for r in results if not r.ok]
        self.assertEqual(bad, [], "\n" + table)


if __name__ == "__main__":
    harness.run_tests()
