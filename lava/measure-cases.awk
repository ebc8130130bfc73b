# The figures of a loopcheck-measure JSON report (--json FILE), one line each:
#   NAME RESULT VALUE UNIT
# NAME is PREFIX followed by the figure's key; RESULT is pass or fail, and pass for a figure given
# for information (no threshold); VALUE is "-" when the value is null, UNIT "-" when it is empty.
# Names and units keep only letters, digits and . _ - % /, as lava-test-case takes them.
# Usage: awk -v prefix=device. -f measure-cases.awk REPORT.json
# Plain POSIX awk: busybox's is enough. The parser reads any JSON; only the members of the
# objects in the top-level "figures" array are looked at.

function word(text) {
    gsub(/\302\265|\316\274/, "u", text)
    gsub(/[^A-Za-z0-9._%\/-]/, "_", text)
    return text == "" ? "-" : text
}

# The next token of the line json from pos: a string (its text, unescaped, kind "s"), a number or a
# literal (kind "v"), or one of { } [ ] : , (kind "p"). Empty kind at the end.
function next_token(    c, start, text, e) {
    while (pos <= json_length && index(" \t\r\n", substr(json, pos, 1)))
        pos++
    if (pos > json_length) {
        kind = ""
        return
    }
    c = substr(json, pos, 1)
    if (index("{}[]:,", c)) {
        kind = "p"
        token = c
        pos++
        return
    }
    if (c == "\"") {
        text = ""
        pos++
        while (pos <= json_length) {
            c = substr(json, pos, 1)
            if (c == "\"")
                break
            if (c == "\\") {
                pos++
                e = substr(json, pos, 1)
                if (e == "n" || e == "t" || e == "r" || e == "b" || e == "f")
                    c = " "
                else if (e == "u") {
                    # The micro sign, for units; any other escaped character becomes "?".
                    e = tolower(substr(json, pos + 1, 4))
                    c = (e == "00b5" || e == "03bc") ? "u" : "?"
                    pos += 4
                } else
                    c = e
            }
            text = text c
            pos++
        }
        pos++
        kind = "s"
        token = text
        return
    }
    start = pos
    while (pos <= json_length && !index(" \t\r\n{}[]:,", substr(json, pos, 1)))
        pos++
    kind = "v"
    token = substr(json, start, pos - start)
}

BEGIN {
    depth = 0          # open containers
    figures_depth = 0  # the depth of the "figures" array's own level, 0 outside it
    figure_depth = 0   # the depth inside one figure object, 0 outside one
    expect_key = 0     # the next string in an object is a member's name
    member = ""        # the name of the member whose value comes next
}

# One line at a time: a string never spans lines (a newline in it is escaped), and a long line is
# slow to cut into characters.
{
    json = $0
    json_length = length(json)
    pos = 1
    for (next_token(); kind != ""; next_token())
        take_token()
}

function take_token() {
    if (kind == "p") {
        if (token == "{" || token == "[") {
            depth++
            is_object[depth] = token == "{"
            if (token == "[" && depth == 2 && member == "figures")
                figures_depth = depth
            else if (token == "{" && figures_depth && depth == figures_depth + 1) {
                figure_depth = depth
                f_key = ""; f_result = "pass"; f_value = "-"; f_unit = "-"
            }
            expect_key = is_object[depth]
            member = ""
        } else if (token == "}" || token == "]") {
            if (figure_depth && depth == figure_depth) {
                if (f_key != "")
                    print word(prefix f_key), f_result, f_value, f_unit
                figure_depth = 0
            }
            if (figures_depth && depth == figures_depth)
                figures_depth = 0
            depth--
            expect_key = 0
            member = ""
        } else if (token == ",") {
            expect_key = is_object[depth]
            member = ""
        }
        return
    }
    if (expect_key && kind == "s") {
        member = token
        expect_key = 0
        return
    }
    # A member's value (or an array's element).
    if (figure_depth && depth == figure_depth) {
        if (member == "key")
            f_key = token
        else if (member == "result")
            f_result = token == "fail" ? "fail" : "pass"
        else if (member == "unit")
            f_unit = word(token)
        else if (member == "value")
            f_value = (kind == "v" && token != "null" && token != "true" && token != "false") ? token : "-"
    }
    member = ""
}
