# Sourced by the scripts that show windows.

# on_virtual_display XVFB_OPTIONS "$@": runs the calling script again from the start, with
# its arguments, on a virtual X display of its own (Xvfb, 1280x800, no TCP; xvfb-run picks
# a free number), unless this is that run. XVFB_OPTIONS (may be empty) go to the server.
on_virtual_display() {
    [ "${R62_WINE_DISPLAY_STARTED:-}" = 1 ] && return 0
    local options="-screen 0 1280x800x24 ${1:+$1 }-nolisten tcp"
    shift
    exec env R62_WINE_DISPLAY_STARTED=1 xvfb-run -a -s "$options" "$0" "$@"
}
