# Turns a header's plain comments into documentation for Doxygen, line for line: the
# comment that opens the file describes the file (\file at the end of its last line), a
# comment on lines of its own the declaration after it, and a comment after code on the
# same line that code.
BEGIN { head = 1; held = "" }
{
    line = $0
    if (head && line ~ /^\/\//) {
        if (held != "") print held
        sub(/^\/\//, "///", line)
        held = line
        next
    }
    if (head) {
        if (held != "") print held " \\file"
        head = 0
    }
    if (line ~ /^[ \t]*\/\//) {
        sub(/\/\//, "///", line)
    } else if (line ~ /[;,{)][ \t]+\/\/ /) {
        sub(/[ \t]+\/\/ /, " ///< ", line)
    }
    print line
}
END { if (head && held != "") print held " \\file" }
