# Turns a header's plain comments into documentation for Doxygen: the comment that opens
# the file describes the file, a comment on lines of its own the declaration after it,
# and a comment after code on the same line that code.
BEGIN { head = 1 }
{
    line = $0
    if (head && line ~ /^\/\//) {
        if (NR == 1) print "/// \\file"
        sub(/^\/\//, "///", line)
        print line
        next
    }
    head = 0
    if (line ~ /^[ \t]*\/\//) {
        sub(/\/\//, "///", line)
    } else if (line ~ /[;,{)][ \t]+\/\/ /) {
        sub(/[ \t]+\/\/ /, " ///< ", line)
    }
    print line
}
