#!/bin/sh
# help2man runs this in place of the program: it runs R62_EXE with the same arguments.
# An option whose description begins with its own long form, "--simulate[=SCENARIO]: ...",
# gets that form as its name, where help2man(1) looks for it.
set -e
out=$("$R62_EXE" "$@")
printf '%s\n' "$out" | sed -E 's/^( +)(--[a-z-]+)( +)\2(\[[^] ]*\]): (.)/\1\2\4\3\u\5/'
