# Sourced by the scripts that run the cross-built programs under wine.

# wine_env PREFIX [keep]: wine quiet, 64-bit and without the .NET and HTML runtimes, in the
# prefix PREFIX; with "keep", a WINEDEBUG or WINEDLLOVERRIDES the caller set stays. Sets
# $wine to the loader.
wine_env() {
    local debug=-all overrides="mscoree,mshtml="
    if [ "${2:-}" = keep ]; then
        debug=${WINEDEBUG:-$debug}
        overrides=${WINEDLLOVERRIDES:-$overrides}
    fi
    export WINEPREFIX="$1" WINEDEBUG="$debug" WINEDLLOVERRIDES="$overrides" WINEARCH=win64
    wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
}
