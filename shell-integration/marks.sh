# What bash and zsh print alike, sourced by both: the command line as OSC 633;E carries it
# (a backslash doubled, ';' and control characters as \xHH) and the directory as OSC 7 (a
# file:// address, percent-encoded).

__corvel_escape_command() {
    local text=$1 out= c i
    for (( i = 0; i < ${#text}; i++ )); do
        c=${text:$i:1}
        if [[ $c == '\' ]]; then out+='\\'
        elif [[ $c == ';' ]]; then out+='\x3b'
        elif [[ $c == [[:cntrl:]] ]]; then out+=$(builtin printf '\\x%02x' "'$c")
        else out+=$c
        fi
    done
    REPLY=$out
}

__corvel_cwd() {
    local text=$PWD out= c i
    for (( i = 0; i < ${#text}; i++ )); do
        c=${text:$i:1}
        if [[ $c == [A-Za-z0-9/._~-] ]]; then out+=$c
        else out+=$(builtin printf '%%%02X' "'$c")
        fi
    done
    builtin printf '\e]7;file://%s%s\a' "${HOSTNAME:-${HOST-}}" "$out"
}
