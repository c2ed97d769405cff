# The oldest macOS Tarnwick runs on: the compiler's deployment target (set from it before the project starts) and the
# bundle's LSMinimumSystemVersion both come from this one value.
set(TARNWICK_MINIMUM_MACOS "12.0")
