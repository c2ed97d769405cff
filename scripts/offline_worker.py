#!/usr/bin/env python3
"""Tarnwick's offline speech worker (faster-whisper)."""
import sys

if __name__ == "__main__":
    sys.exit("offline worker not available in this build")
